// The kernel's event socket of the board, for real in a network namespace of its own: a message
// another process multicasts is received whole but not taken for the kernel's, and an event longer
// than the room is reported by its length.
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../net/netns.h"
#include "platform/uevent.h"

namespace quern::test {
namespace {

TEST(KernelEvents, ProcessMessagesAreNotTheKernelsAndLongOnesAreMeasured) {
  in_netns([] {
    platform::set_root("");
    platform::UeventStep step = platform::UeventStep::Bind;
    int fd = platform::uevent_open(16384, &step);
#if defined(__arm__)
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT))
      GTEST_SKIP() << "qemu-user does not carry kobject-event netlink sockets";
#endif
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[256];
    bool kernel = true;
    EXPECT_EQ(platform::uevent_receive(fd, buf, sizeof buf, &kernel), 0);

    int sender = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0);
    struct sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_groups = 1;
    const std::string forged("add@/devices/platform/musb_hdrc/usb1/1-1\0SUBSYSTEM=usb\0DEVTYPE=usb_device\0", 75);
    ASSERT_EQ(::sendto(sender, forged.data(), forged.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(forged.size()));
    const std::string longer = forged + std::string(300, 'x');
    ASSERT_EQ(::sendto(sender, longer.data(), longer.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(longer.size()));
    ::close(sender);

    // A multicast is queued at its listeners before sendto returns.
    EXPECT_EQ(platform::uevent_receive(fd, buf, sizeof buf, &kernel), static_cast<ssize_t>(forged.size()));
    EXPECT_EQ(std::string(buf, forged.size()), forged);
    EXPECT_FALSE(kernel);
    EXPECT_EQ(platform::uevent_receive(fd, buf, sizeof buf, &kernel), static_cast<ssize_t>(longer.size()));
    EXPECT_EQ(platform::uevent_receive(fd, buf, sizeof buf, &kernel), 0);
    EXPECT_EQ(platform::uevent_close(fd), 0);
  });
}

}  // namespace
}  // namespace quern::test
