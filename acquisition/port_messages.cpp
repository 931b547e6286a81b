#include "acquisition/port_messages.h"

namespace kalvex {
namespace {

std::string portName(const PortFailure& f)
{
    std::string name = "Port " + std::to_string(f.portNumber);
    if (!f.device.empty()) name += " (" + f.device + ")";
    return name;
}

// The system's own words, where they add to ours.
std::string inParentheses(const std::string& reason)
{
    return reason.empty() ? std::string() : " (" + reason + ")";
}

std::string joinTheGroup(const std::string& device, const std::string& group)
{
    if (group.empty())
        return "Only members of the group that owns " + device + " may use it (ls -l " + device +
               " shows the group). Add yourself to that group with\n\n"
               "    sudo adduser $USER GROUP\n\n"
               "then log out and log in again, and choose the port once more.";
    // Joining root would hand out far more than the serial line.
    if (group == "root")
        return device +
               " belongs to the group root, which users should not join. Ask the "
               "administrator to give it a group for serial devices, such as dialout.";
    return "Only members of the group " + group + ", which owns " + device +
           ", may use it. Add yourself to the group with\n\n"
           "    sudo adduser $USER " +
           group +
           "\n\n"
           "then log out and log in again, and choose the port once more.";
}

}  // namespace

std::string portFailureMessage(const PortFailure& f)
{
    const std::string port = portName(f);
    if (f.kind == PortFailure::Kind::Lost)
        return port + " was lost while reading: " + f.reason +
               ".\nThe port is closed. Reading goes on by itself when the device comes back; "
               "choosing a port from the list stops the wait.";
    if (f.kind == PortFailure::Kind::Back) return port + " is back: reading goes on.";

    const std::string opened = port + " could not be opened: ";
    using Cause = OpenFailure::Cause;
    switch (f.openFailure.cause) {
        case Cause::NoDevice:
            return opened +
                   "no serial device is known by this number.\nThe tooltips in the port list "
                   "name the device behind each number; choose one that has a device.";
        case Cause::Missing:
            return opened + "there is no device at that path" + inParentheses(f.reason) +
                   ".\nCheck that the digitizer's serial cable or USB adapter is plugged in, or "
                   "choose another port from the list.";
        case Cause::Permission:
            return opened + "permission denied.\n" + joinTheGroup(f.device, f.openFailure.group);
        case Cause::Busy:
            return opened +
                   "another program has it open.\nClose that program (a terminal program, or "
                   "another monitor), then choose the port again.";
        case Cause::NotSerial:
            return opened + "it is not a serial device" + inParentheses(f.reason) +
                   ".\nChoose a port whose tooltip names a serial device, such as /dev/ttyUSB0.";
        case Cause::Other:
            break;
    }
    return opened + f.reason + ".\nChoose another port from the list.";
}

}  // namespace kalvex
