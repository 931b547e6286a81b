#include "record/recorder_program.h"

// Runs the recorder and returns its result as the exit status.
int main(int argc, char** argv)
{
    return kalvex::record::runRecorder(argc, argv);
}
