#include <fftw3.h>

#include <future>
#include <memory>

#include "app/program.h"
#include "dsp/spectrum.h"
#include "platform/fftw_transform.h"

int main(int argc, char** argv)
{
    kalvex::ProgramInfo info;
    info.extraLibraries = QStringLiteral("FFTW %1").arg(QString::fromLatin1(fftw_version));
    // Making the transform's plan takes milliseconds; it is made while the
    // application starts and the window is built, and is taken once.
    auto transform = std::make_shared<std::future<std::unique_ptr<kalvex::FftwTransform>>>(
        std::async(std::launch::async,
                   [] { return std::make_unique<kalvex::FftwTransform>(kalvex::kHistoryLength); }));
    info.makeSpectrumAnalyser = kalvex::spectrumAnalysers([transform] { return transform->get(); });
    return kalvex::runProgram(kalvex::kSpectrumLayout, info, argc, argv);
}
