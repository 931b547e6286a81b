/*
 * Finds which other processes have a device open by walking /proc. deviceHolders stats the path,
 * goes through each numeric /proc entry except its own pid, and asks holds whether any descriptor
 * in that process's fd folder stats to the same file. Each match is named by programOf. Character
 * devices match on their device number alone, so another node or link to the same device still
 * counts.
 */
#include "platform/device_holders.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace kalvex {
namespace {

bool sameFile(const struct stat& a, const struct stat& b)
{
    // One device is one device, whichever node or link was opened.
    if (S_ISCHR(a.st_mode) && S_ISCHR(b.st_mode)) return a.st_rdev == b.st_rdev;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool holds(const std::string& fdFolder, const struct stat& device)
{
    DIR* fds = ::opendir(fdFolder.c_str());
    if (fds == nullptr) return false;  // another user's, or gone meanwhile
    bool found = false;
    while (const dirent* entry = ::readdir(fds)) {
        // Skips "." and "..", which are not descriptors.
        if (entry->d_name[0] == '.') continue;
        struct stat open {};
        // stat follows the fd link to the file it has open; a descriptor closed meanwhile fails
        // and is passed over.
        if (::stat((fdFolder + "/" + entry->d_name).c_str(), &open) == 0 &&
            sameFile(open, device)) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

int pidOf(const char* name)
{
    char* end = nullptr;
    const long pid = std::strtol(name, &end, 10);
    // Only a whole-number name above zero is a process; "self" and other names give 0, which the
    // caller skips.
    return end != name && *end == '\0' && pid > 0 ? static_cast<int>(pid) : 0;
}

}  // namespace

std::string programOf(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

std::vector<PortHolder> deviceHolders(const std::string& path)
{
    std::vector<PortHolder> holders;
    struct stat device {};
    if (::stat(path.c_str(), &device) != 0) return holders;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return holders;
    const int self = static_cast<int>(::getpid());
    while (const dirent* entry = ::readdir(processes)) {
        const int pid = pidOf(entry->d_name);
        if (pid == 0 || pid == self) continue;
        if (holds("/proc/" + std::string(entry->d_name) + "/fd", device))
            holders.push_back({pid, programOf(pid)});
    }
    ::closedir(processes);
    return holders;
}

}  // namespace kalvex
