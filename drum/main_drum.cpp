#include "drum/program.h"

int main(int argc, char** argv)
{
    return kalvex::drum::runDrum(argc, argv);
}
