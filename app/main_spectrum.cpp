#include <fftw3.h>

#include "app/program.h"
#include "dsp/spectrum.h"
#include "platform/fftw_transform.h"

int main(int argc, char** argv)
{
    kalvex::ProgramInfo info;
    info.extraLibraries = QStringLiteral("FFTW %1").arg(QString::fromLatin1(fftw_version));
    info.makeSpectrumAnalyser = [](kalvex::SpectrumGraphs graphs) {
        return std::make_unique<kalvex::SpectrumAnalyser>(
            graphs, std::make_unique<kalvex::FftwTransform>(kalvex::kHistoryLength));
    };
    return kalvex::runProgram(kalvex::kSpectrumLayout, info, argc, argv);
}
