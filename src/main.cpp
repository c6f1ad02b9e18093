#include <cstdio>

int main() {
  std::puts("QUARN VPN 1.04");
  return 0;
}
