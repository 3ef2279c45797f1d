#include <cstdio>

int main(int argc, char** argv) {
  (void)argv;
  if (argc == 2) {
    std::puts("holvane 0.1.0");
    return 0;
  }
  return 0;
}
