/*
 * Builds the operator's text for a PortFailure, worded for a monitor that has a port list or for
 * the recorder started from a command line. portFailureMessage handles the Lost and Back kinds
 * first. Every other failure is treated as an open failure and switches on its cause. Each message
 * names the port, says what happened and ends with what the reader can do. The helpers in the
 * unnamed namespace supply the shared pieces: the port's name, the retry advice, the system's
 * reason in parentheses, the advice on the owning group, and the list of programs that hold the
 * port.
 */
#include "acquisition/port_messages.h"

namespace kalvex {
namespace {

using Reader = MessageReader;

// The recorder gets the device path alone, or "the device" when none is known; a monitor gets the
// number, followed by the device in parentheses when there is one, as in "Port 3 (/dev/ttyUSB0)".
std::string portName(const PortFailure& f, Reader reader)
{
    if (reader == Reader::Recorder) return f.device.empty() ? "the device" : f.device;
    std::string name = "Port " + std::to_string(f.portNumber);
    if (!f.device.empty()) name += " (" + f.device + ")";
    return name;
}

// What mends it for the recorder: start it again once it is fixed.
std::string tryAgain(Reader reader, const char* monitor)
{
    return reader == Reader::Recorder ? "start kalvex_record again" : monitor;
}

// The system's own words, where they add to ours.
std::string inParentheses(const std::string& reason)
{
    // An empty reason adds nothing, so no empty "()" is ever shown.
    return reason.empty() ? std::string() : " (" + reason + ")";
}

std::string joinTheGroup(const std::string& device, const std::string& group, Reader reader)
{
    const std::string then =
        "then log out and log in again, and " + tryAgain(reader, "choose the port once more") + ".";
    // When no group is known, the command keeps the word GROUP as a placeholder, and ls -l is
    // named as the way to find the real group.
    if (group.empty())
        return "Only members of the group that owns " + device + " may use it (ls -l " + device +
               " shows the group). Add yourself to that group with\n\n"
               "    sudo adduser $USER GROUP\n\n" +
               then;
    // Joining root would hand out far more than the serial line.
    if (group == "root")
        return device +
               " belongs to the group root, which users should not join. Ask the "
               "administrator to give it a group for serial devices, such as dialout.";
    return "Only members of the group " + group + ", which owns " + device +
           ", may use it. Add yourself to the group with\n\n"
           "    sudo adduser $USER " +
           group + "\n\n" + then;
}

// "minicom, pid 812; cat, pid 977", as the system names them.
std::string holderList(const std::vector<PortHolder>& holders)
{
    // Each holder becomes "program, pid N", or only "pid N" when its program name is empty;
    // entries are joined with "; ".
    std::string list;
    for (const PortHolder& h : holders) {
        if (!list.empty()) list += "; ";
        list +=
            (h.program.empty() ? std::string() : h.program + ", ") + "pid " + std::to_string(h.pid);
    }
    return list;
}

std::string busy(const PortFailure& f, Reader reader)
{
    const std::string holders = holderList(f.openFailure.holders);
    std::string text = "another program has it open" + inParentheses(holders) + ".\n";
    // Only a recorder that is already awaiting the device is told it reads on by itself; every
    // other reader is told to close the holding program.
    if (reader == Reader::Recorder && f.awaited)
        return text + "kalvex_record reads on once that program lets it go; Ctrl-C stops it. " +
               "A monitor watches while kalvex_record records through its --share PATH.";
    text += reader == Reader::Recorder
                ? "Close that program, then start kalvex_record again."
                : "Close that program (a terminal program, or another monitor), then choose the "
                  "port again.";
    // One line, one reader: a second program watches through the recorder's share.
    return text + " If kalvex_record is recording it, watch through its --share PATH.";
}

std::string lossReason(const PortLoss& loss)
{
    // Gone breaks out to the wording after the switch, which also serves any value the switch does
    // not match.
    switch (loss.cause) {
        case PortLoss::Cause::ShareStopped:
            return "the recorder sharing this line stopped";
        case PortLoss::Cause::Failed:
            return loss.reason.empty() ? "reading from it failed" : loss.reason;
        case PortLoss::Cause::Gone:
            break;
    }
    return "the device went away";
}

std::string lost(const PortFailure& f, Reader reader)
{
    // The loss reason follows the colon. The recorder's text names the port again because it keeps
    // waiting; the monitor's says the port is closed.
    const std::string what = portName(f, reader) + " was lost while reading: " + lossReason(f.loss);
    if (reader == Reader::Recorder)
        return what + ".\nkalvex_record waits for " + portName(f, reader) +
               " to come back; Ctrl-C stops it.";
    return what +
           ".\nThe port is closed. Reading goes on by itself when the device comes back; "
           "choosing a port from the list stops the wait.";
}

}  // namespace

std::string portFailureMessage(const PortFailure& f, MessageReader reader)
{
    const std::string port = portName(f, reader);
    const bool recorder = reader == Reader::Recorder;
    // Lost builds its own text, so the name computed above serves only the other kinds.
    if (f.kind == PortFailure::Kind::Lost) return lost(f, reader);
    // The recorder's device may never have been there before.
    if (f.kind == PortFailure::Kind::Back)
        return port + (recorder ? " is there" : " is back") + ": reading goes on.";

    // Every open-failure message begins with this prefix except the recorder's Missing case, which
    // is worded as a wait rather than a failure.
    const std::string opened = port + " could not be opened: ";
    using Cause = OpenFailure::Cause;
    switch (f.openFailure.cause) {
        case Cause::NoDevice:
            if (recorder) return opened + "no device was given.\nGive the serial DEVICE to read.";
            return opened +
                   "no serial device is known by this number.\nThe tooltips in the port list "
                   "name the device behind each number; choose one that has a device.";
        case Cause::Missing:
            // The recorder waits for it as for a lost device: it may be plugged in later.
            if (recorder)
                return "there is no device at " + port + inParentheses(f.reason) +
                       ".\nCheck that the digitizer's serial cable or USB adapter is plugged in. "
                       "kalvex_record waits for " +
                       port + " to appear; Ctrl-C stops it.";
            return opened + "there is no device at that path" + inParentheses(f.reason) +
                   ".\nCheck that the digitizer's serial cable or USB adapter is plugged in, or "
                   "choose another port from the list.";
        case Cause::Permission:
            return opened + "permission denied.\n" +
                   joinTheGroup(f.device, f.openFailure.group, reader);
        case Cause::Busy:
            return opened + busy(f, reader);
        case Cause::NotSerial:
            // The system's words ("Inappropriate ioctl for device") only puzzle here.
            if (recorder)
                return opened +
                       "it is not a serial device.\nGive another DEVICE: a serial device, such "
                       "as /dev/ttyUSB0.";
            return opened +
                   "it is not a serial device.\nChoose a port whose tooltip names a serial "
                   "device, such as /dev/ttyUSB0.";
        case Cause::Other:
            break;
    }
    // Other, and any cause the switch leaves, shows the system's reason verbatim after the prefix,
    // then advice that suits the reader.
    return opened + f.reason +
           (recorder ? ".\nGive another DEVICE, or mend this one and start kalvex_record again."
                     : ".\nChoose another port from the list.");
}

}  // namespace kalvex
