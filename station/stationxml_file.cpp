/*
 * Keeps one station's StationXML file in step with the recorder. open reads any file already at
 * the path back with readStationXml, refusing a link, an oversized or unreadable file, or another
 * station's, and keeps only its epochs; channelsStarted lets updateEpochs close and open epochs in
 * doc_ and then calls write. write puts the whole text in a dot-prefixed temporary in the same
 * folder, syncs it, renames it over the target and syncs the folder, so the target is left either
 * the old file or the new one, every step going through a descriptor of the folder.
 */
#include "station/stationxml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/fd.h"

namespace kalvex::record {
namespace {

// Read-back limit, checked after each appended chunk, so at most one 64 KiB chunk past it is ever
// held.
constexpr std::size_t kMostBytes = 64 * 1024 * 1024;

struct Place {
    std::string folder, name;
};

Place split(const std::string& path)
{
    // "b.xml" splits to {".", "b.xml"}, "/b.xml" to {"/", "b.xml"}, "a/b.xml" to {"a", "b.xml"};
    // "a/" gives an empty name, which open refuses.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string failure(const std::string& what, const std::string& path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Looks at the name itself rather than a link's target; a missing name or a failed stat reads as
// not a link.
bool isLink(int dir, const std::string& name)
{
    struct stat info {};
    return ::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}

std::string linkRefusal(const std::string& path)
{
    return "refused " + path +
           ": it is a symbolic link, and the station's metadata is never "
           "written through a link";
}

bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string defaultStationXmlPath(const std::string& archive, const StreamCodes& codes)
{
    return archive + "/" + codes.network + "." + codes.station + ".xml";
}

StationXmlFile::Opened StationXmlFile::open(const std::string& path, StationSetup setup,
                                            std::string module, std::function<std::int64_t()> now)
{
    const Place place = split(path);
    if (place.name.empty()) return {nullptr, "--stationxml " + path + ": names a folder"};
    const Fd dir(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return {nullptr, failure("cannot reach", place.folder, errno)};
    StationDocument doc;
    // O_NOFOLLOW makes a link at the name fail the open; ENOENT alone means there is no file yet,
    // so the document starts with no epochs.
    const Fd fd(::openat(dir.get(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 && errno != ENOENT) {
        // The link is looked for only after the open failed, so it gets its own message instead of
        // the open's errno.
        if (isLink(dir.get(), place.name)) return {nullptr, linkRefusal(path)};
        return {nullptr, failure("cannot read", path, errno)};
    }
    if (fd.get() >= 0) {
        std::string text;
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return {nullptr, failure("cannot read", path, errno)};
            if (n == 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            if (text.size() > kMostBytes) return {nullptr, path + ": too long to be read back"};
        }
        ReadStation read = readStationXml(text);
        if (!read.doc)
            return {nullptr, path + " cannot be read back (" + read.error +
                                 "): move it away, or give another --stationxml"};
        if (read.doc->network != setup.codes.network || read.doc->station != setup.codes.station)
            return {nullptr, path + " describes station " + read.doc->network + "." +
                                 read.doc->station + ", not " + setup.codes.network + "." +
                                 setup.codes.station + ": give another --stationxml"};
        // Only the epochs are kept; the station-level fields come from setup below, so a changed
        // site or place shows in the next file written.
        doc.epochs = std::move(read.doc->epochs);
    }
    doc.network = setup.codes.network;
    doc.station = setup.codes.station;
    doc.site = setup.site;
    doc.place = setup.place;
    return {std::unique_ptr<StationXmlFile>(new StationXmlFile(
                path, std::move(setup), std::move(module), std::move(now), std::move(doc))),
            {}};
}

StationXmlFile::StationXmlFile(std::string path, StationSetup setup, std::string module,
                               std::function<std::int64_t()> now, StationDocument doc)
    : path_(std::move(path)),
      setup_(std::move(setup)),
      module_(std::move(module)),
      now_(std::move(now)),
      doc_(std::move(doc))
{
}

std::optional<std::string> StationXmlFile::channelsStarted(const StreamCodes& codes, int carried,
                                                           int rate, std::int64_t when)
{
    std::vector<ChannelConfig> now;
    // At most three channels, each with the same location, rate, range, sensor and coordinates
    // from setup; carried 2 gives configurations for channels 0 and 1.
    for (int c = 0; c < carried && c < 3; ++c)
        now.push_back({codes.location, codes.channels[static_cast<std::size_t>(c)],
                       static_cast<double>(rate), setup_.rangeVolts, setup_.sensor, setup_.place});
    updateEpochs(doc_, now, when);
    // The file is rewritten even when updateEpochs changed nothing, which also renews its creation
    // time.
    return write();
}

std::optional<std::string> StationXmlFile::write()
{
    std::string text;
    try {
        text = stationXml(doc_, module_, now_());
    } catch (const std::exception& e) {
        return std::string("the station's metadata was not written: ") + e.what();
    }
    const Place place = split(path_);
    const Fd dir(::open(place.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failure("cannot reach", place.folder, errno);
    if (isLink(dir.get(), place.name)) return linkRefusal(path_);
    const std::string temporary = "." + place.name + ".new";
    // One left by a crash is ours to replace; a link there is taken away, not followed.
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    // O_EXCL after the unlink makes the open fail rather than reuse anything that appeared at that
    // name in between.
    Fd fd(::openat(dir.get(), temporary.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return failure("cannot write", place.folder + "/" + temporary, errno);
    const bool written = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
    const int error = errno;
    // release hands the descriptor to close so Fd does not close it a second time; on any failure
    // the temporary goes and the target is untouched.
    if (::close(fd.release()) != 0 || !written) {
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return failure("cannot write", path_, written ? errno : error);
    }
    // renameat replaces the target in one step, so a reader sees the old file or the new one.
    if (::renameat(dir.get(), temporary.c_str(), dir.get(), place.name.c_str()) != 0) {
        const int renameError = errno;
        ::unlinkat(dir.get(), temporary.c_str(), 0);
        return failure("cannot replace", path_, renameError);
    }
    // The rename itself survives a power cut only once the folder is synced.
    if (::fsync(dir.get()) != 0) return failure("cannot sync the folder of", path_, errno);
    return std::nullopt;
}

}  // namespace kalvex::record
