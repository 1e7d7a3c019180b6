// The entry of each scanner program: the shared driver runs it.
#include "driver.h"

int main(int argc, char **argv) {
    return scanner_main(argc, argv);
}
