#include <cstdio>

int main() {
  std::fputs("Error: the command line is not built yet\n", stderr);
  return 1;
}
