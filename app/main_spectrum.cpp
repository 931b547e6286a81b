#include <fftw3.h>

#include "app/program.h"

int main(int argc, char** argv)
{
    const kalvex::ProgramInfo info{
        QStringLiteral("FFTW %1").arg(QString::fromLatin1(fftw_version))};
    return kalvex::runProgram(kalvex::kSpectrumLayout, info, argc, argv);
}
