// Carrover <log folder> <mode word> [argument 1] [argument 2]
#include <string>
#include <vector>

#include "carrover/Carrover.h"
#include "carrover/CarroverOS.h"

int main(int argc, char** argv) {
  carrover::CCarrover carrover;
  return carrover.Run(carrover::os::Arguments(argc, argv));
}
