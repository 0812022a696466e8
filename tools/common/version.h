// The version line of the tools: the tool's release and the build of the library it runs with.
#pragma once

#include <string>

namespace quern::tools {

// "TOOL 1.0.0, libquern.so built Mar 21 2019 at 21:51:53, SVN 8433"
inline std::string version_line(const std::string& tool, const std::string& date, const std::string& time,
                                int svn) {
  return tool + " " + QUERN_TOOLS_VERSION + ", libquern.so built " + date + " at " + time + ", SVN " +
         std::to_string(svn);
}

}  // namespace quern::tools
