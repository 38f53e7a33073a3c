// Entry point (the modes are added as they are built).
#include <cstdio>

int main() {
  std::puts("corvane");
  return 0;
}
