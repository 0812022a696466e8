// The C++ runtime is linked into the library (the board has none). Its default terminate handler
// prints the demangled type of an escaping exception and so pulls the whole demangler in, about a
// sixth of the library. No exception leaves the library's entry points, and the board has no one
// to read such a line: terminate aborts at once.
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {
std::terminate_handler __terminate_handler = std::abort;
}
