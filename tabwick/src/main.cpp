#include <cstdio>

#include "penwick/penwick.h"

int main() {
  penwick::init_logging("tabwick");
  return 0;
}
