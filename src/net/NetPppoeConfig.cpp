// The dial-up address, the PPPoE account with its switch and the dynamic-DNS settings: files the
// device's other programs act on. Nothing here starts a connection.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"
#include "platform/platform.h"

// Moves settings between the caller's fixed records and small text files that hold one value to a
// line. The getters load a file through lines_of and pick values by line number, so the line order
// a setter writes has to match its getter. The setters check the text fields with text_ok before
// they write anything, then hand the finished text to write_file. No setting is kept in memory
// here: each call goes to the files again, and a failed call returns -1.
static_assert(sizeof(NetPPPoEConfig) == 68);
static_assert(offsetof(NetDDNSConfig, text2) == 100 && offsetof(NetDDNSConfig, number2) == 132);

using namespace quern;
using namespace quern::net;

namespace {

constexpr const char* kDialIp = "/mnt/mtd/Config/dial-ip";
constexpr const char* kPppDir = "/mnt/mtd/Config/ppp";
constexpr const char* kSecrets = "/mnt/mtd/Config/ppp/pap-secrets";
constexpr const char* kPppoeEnable = "/mnt/mtd/Config/ppp/pppoe-enable";
constexpr const char* kDdns = "/mnt/mtd/Config/ddns-server";
// text_from and text_ok take a reference to an array of exactly this size, so a record field of
// another size does not compile.
constexpr size_t kText = 32;

// The file's lines; reports a file that cannot be opened.
bool lines_of(const char* path, std::vector<std::string>& lines) {
  if (read_lines(path, lines)) return true;
  QERROR(stdout, "open file fail: %s\n", path);
  return false;
}

// A whole line into a text field: at most 31 characters, terminated.
void text_from(const std::vector<std::string>& lines, size_t at, char (&field)[kText]) {
  std::memset(field, 0, sizeof field);
  if (at < lines.size()) copy_out(field, sizeof field, lines[at].c_str());
}

// Leaves out untouched when the line is missing, does not start with a number or overflows long.
// Text after the number is accepted: "1 on" gives 1.
bool number_from(const std::vector<std::string>& lines, size_t at, int32_t& out) {
  if (at >= lines.size()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would make a
  // good number look bad.
  errno = 0;
  long v = std::strtol(lines[at].c_str(), &end, 10);
  if (end == lines[at].c_str() || errno) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A field that stands as one line of a file: terminated within its 32 bytes, no control
// characters.
bool text_ok(const char (&field)[kText]) {
  size_t n = ::strnlen(field, sizeof field);
  if (n == sizeof field) return false;
  for (size_t i = 0; i < n; ++i) {
    // Where char is signed, bytes from 0x80 up would compare below ' ' and be refused; unsigned,
    // UTF-8 text passes.
    unsigned char c = static_cast<unsigned char>(field[i]);
    if (c < ' ' || c == 0x7f) return false;
  }
  return true;
}

bool write_file(const char* path, const std::string& text, mode_t mode) {
  if (replace_file(path, text, &mode) == 0) return true;
  QERROR(stdout, "open file fail: %s\n", path);
  return false;
}

}  // namespace

extern "C" {

// buf needs room for 32 bytes, as no size is passed. An empty file gives an empty string and still
// succeeds.
int32_t NetGetDialIpAddress(char* buf) noexcept try {
  if (!buf) return -1;
  std::vector<std::string> lines;
  if (!lines_of(kDialIp, lines)) return -1;
  copy_out(buf, kText, lines.empty() ? "" : lines[0].c_str());
  return 0;
} QUERN_CATCH(-1)

int32_t NetGetPPPoEConfig(NetPPPoEConfig* cfg) noexcept try {
  if (!cfg) return -1;
  std::vector<std::string> secrets, enable;
  if (!lines_of(kSecrets, secrets)) return -1;
  text_from(secrets, 0, cfg->user);
  text_from(secrets, 1, cfg->password);
  if (!lines_of(kPppoeEnable, enable)) return -1;
  int32_t off = 0;
  // The file holds the switch inverted: a number other than 0 means off. An empty file, or one
  // without a number, counts as on.
  cfg->enable = number_from(enable, 0, off) && off != 0 ? 0 : 1;
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetPPPoEConfig(const NetPPPoEConfig* cfg) noexcept try {
  if (!cfg) return -1;
  if (!text_ok(cfg->user) || !text_ok(cfg->password)) {
    QERROR(stdout, "invalid PPPoE account\n");
    return -1;
  }
  // The account is a secret: its folder and file are the owner's alone.
  struct stat st;
  // EEXIST means that someone else made the folder between the two calls, which serves just as
  // well.
  if (platform::stat(kPppDir, &st) != 0 && platform::mkdir(kPppDir, 0700) != 0 && errno != EEXIST) {
    QERROR(stdout, "open file fail: %s\n", kSecrets);
    return -1;
  }
  std::string secrets = std::string(cfg->user) + "\n" + cfg->password + "\n";
  // The account goes first: if it cannot be written, the switch file keeps its old value.
  if (!write_file(kSecrets, secrets, 0600)) return -1;
  return write_file(kPppoeEnable, cfg->enable ? "0\n" : "1\n", 0644) ? 0 : -1;
} QUERN_CATCH(-1)

int32_t NetGetDDNSConfig(NetDDNSConfig* cfg) noexcept try {
  if (!cfg) return -1;
  std::vector<std::string> lines;
  if (!lines_of(kDdns, lines)) return -1;
  number_from(lines, 0, cfg->number1);
  text_from(lines, 1, cfg->text2);
  // text2 stands before text1 in the file; NetSetDDNSConfig writes them in the same order.
  text_from(lines, 2, cfg->text1);
  number_from(lines, 3, cfg->number2);
  return 0;
} QUERN_CATCH(-1)

int32_t NetSetDDNSConfig(const NetDDNSConfig* cfg) noexcept try {
  if (!cfg) return -1;
  if (!text_ok(cfg->text1) || !text_ok(cfg->text2)) {
    QERROR(stdout, "invalid DDNS setting\n");
    return -1;
  }
  std::string text =
      std::to_string(cfg->number1) + "\n" + cfg->text2 + "\n" + cfg->text1 + "\n" + std::to_string(cfg->number2);
  return write_file(kDdns, text, 0600) ? 0 : -1;
} QUERN_CATCH(-1)

}  // extern "C"
