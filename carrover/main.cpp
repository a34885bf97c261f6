// Carrover <log folder> <mode word> [argument 1] [argument 2]
#include <string>
#include <vector>

#include "carrover/Carrover.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  carrover::CCarrover carrover;
  return carrover.Run(args);
}
