#include <cstdio>

int main() {
  std::fputs("usage: paneweld <SUBCOMMAND>\n", stderr);
  return 2;
}
