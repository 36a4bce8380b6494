#include <cstdio>

#include "qel_app/version.hpp"

int main() {
  std::printf("Plivon Chat %s\n", qel_app::version());
  return 0;
}
