// One program for the simulated phone: run as `adb` it is the host's adb; run under a
// phone tool's name (dumpsys, getprop, …, through the links in system/bin) it is that tool.
#include <cstring>
#include <string>

namespace corvane::phone_sim {
int adb_main(int argc, char** argv);
int tools_main(int argc, char** argv);
}  // namespace corvane::phone_sim

int main(int argc, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  std::string name = slash ? slash + 1 : argv[0];
  if (name == "adb" || name == "adb.exe" || name.rfind("phone_sim", 0) == 0) return corvane::phone_sim::adb_main(argc, argv);
  return corvane::phone_sim::tools_main(argc, argv);
}
