/*
 * Holds the window tables. kControls has one shared description per control: name, kind,
 * container, caption, font, colours and alignment, indexed by Ctl. Each of the three programs adds
 * a list of places and a list of overrides. resolve joins them: a control exists in a program only
 * if that program places it. Its description is the shared one with that program's overrides laid
 * on top. A control with a container is placed relative to that frame, and the frame's place is
 * added to find its place in the window.
 */
#include "app/window_layout.h"

#include <array>

namespace kalvex {
namespace {

// Three fonts shared by most captions; where a row has {} instead, that field is left empty.
constexpr FontSpec kArial975Bold{"Arial", 9.75, true};
constexpr FontSpec kArial825Bold{"Arial", 8.25, true};
constexpr FontSpec kArial135Bold{"Arial", 13.5, true};
// Colours are written 0xRRGGBB, as kRed = 0xFF0000 shows.
constexpr Rgb kRed = 0xFF0000;
constexpr Rgb kGreen = 0x00FF00;
constexpr Rgb kYellow = 0xFFFF00;
// The container of controls that sit directly in the window rather than inside a frame.
constexpr std::optional<Ctl> kWindow = std::nullopt;

using K = Kind;
// clang-format off
constexpr std::array<ControlSpec, kControlCount> kControls{{
    {Ctl::Image1, "Image1", K::Picture, kWindow, "", {}, {}, {}},
    {Ctl::Title, "Label12", K::Label, kWindow, "Kalvex", {}, {}, {}},
    {Ctl::Label2, "Label2", K::Label, kWindow, "baud=115200", kArial975Bold, kRed,
     kInactiveTitleBarText, Align::Centre},
    {Ctl::Combo1, "Combo1", K::Combo, kWindow, "CommPort", {}, {}, {}},
    {Ctl::Frame1, "Frame1", K::Frame, kWindow, "Receiver", kArial975Bold, 0x008000, {}},
    {Ctl::Label3, "Label3", K::Label, Ctl::Frame1, "Number of Blocks", kArial975Bold, kRed, {}},
    {Ctl::Label4, "Label4", K::Label, Ctl::Frame1, "Received Bytes", kArial975Bold, kRed, {}},
    {Ctl::Text1, "Text1", K::TextBox, Ctl::Frame1, "", {}, {}, {}},
    {Ctl::Label1, "Label1", K::Label, Ctl::Frame1, "Sampling Rate", kArial975Bold, kRed, {}},
    {Ctl::Text4, "Text4", K::TextBox, kWindow, "", kArial975Bold, {}, {}},
    {Ctl::Text2, "Text2", K::TextBox, kWindow, "", {}, {}, {}},
    {Ctl::Frame2, "Frame2", K::Frame, kWindow, "Date - Time", kArial975Bold, kRed, {}},
    {Ctl::Text3, "Text3", K::TextBox, Ctl::Frame2, "", {}, {}, {}},
    {Ctl::Command1, "Command1", K::Button, kWindow, "EXIT", kArial975Bold, {}, 0xFFE0C0},
    {Ctl::cmdReadBlock, "cmdReadBlock", K::Button, kWindow, "READ DATA", kArial975Bold, {}, kRed},
    {Ctl::Frame3, "Frame3", K::Frame, kWindow, "Channels", kArial825Bold, {}, {}},
    {Ctl::Label5, "Label5", K::Label, Ctl::Frame3, "CH1", kArial975Bold, {}, {}},
    {Ctl::Label6, "Label6", K::Label, Ctl::Frame3, "CH2", kArial975Bold, {}, {}},
    {Ctl::Label8, "Label8", K::Label, Ctl::Frame3, "CH3", kArial975Bold, {}, {}},
    {Ctl::Check4, "Check4", K::CheckBox, Ctl::Frame3, "", {}, {}, {}},
    {Ctl::Check5, "Check5", K::CheckBox, Ctl::Frame3, "", {}, {}, {}},
    {Ctl::Check6, "Check6", K::CheckBox, Ctl::Frame3, "", {}, {}, {}},
    {Ctl::Frame4, "Frame4", K::Frame, kWindow, "Digitizer input range selection", kArial825Bold, {}, {}},
    {Ctl::Check7, "Check7", K::CheckBox, Ctl::Frame4, "40V p-p", {}, {}, {}},
    {Ctl::Check8, "Check8", K::CheckBox, Ctl::Frame4, "20V p-p", {}, {}, {}},
    {Ctl::Check9, "Check9", K::CheckBox, Ctl::Frame4, "2V p-p", {}, {}, {}},
    {Ctl::Command4, "Command4", K::Button, kWindow, "--Time", kArial975Bold, {}, {}},
    {Ctl::Command5, "Command5", K::Button, kWindow, "++Time", kArial975Bold, {}, {}},
    {Ctl::Command2, "Command2", K::Button, kWindow, "ZoomOUT", kArial975Bold, {}, {}},
    {Ctl::Command3, "Command3", K::Button, kWindow, "ZoomIN", kArial975Bold, {}, {}},
    {Ctl::Check1, "Check1", K::CheckBox, kWindow, "AUTOSCALE", {}, {}, {}},
    {Ctl::Check2, "Check2", K::CheckBox, kWindow, "REMOVE DC", {}, {}, {}},
    {Ctl::CW1, "CW1", K::Graph, kWindow, "", {}, kGreen, {}},
    {Ctl::CW2, "CW2", K::Graph, kWindow, "", {}, kYellow, {}},
    {Ctl::CW3, "CW3", K::Graph, kWindow, "", {}, kRed, {}},
    {Ctl::CW4, "CW4", K::Graph, kWindow, "", {}, kGreen, {}},
    {Ctl::CW5, "CW5", K::Graph, kWindow, "", {}, kYellow, {}},
    {Ctl::CW6, "CW6", K::Graph, kWindow, "", {}, kRed, {}},
    {Ctl::Label7, "Label7", K::Label, kWindow, "Ch1", kArial135Bold, kRed, {}},
    {Ctl::Label9, "Label9", K::Label, kWindow, "Ch2", kArial135Bold, kRed, {}},
    {Ctl::Label10, "Label10", K::Label, kWindow, "Ch3", kArial135Bold, kRed, {}},
}};

// Checks that each row's id equals its index, so kControls[id] finds the right row. Adding,
// dropping or moving a row out of Ctl order stops the build.
constexpr bool inCreationOrder()
{
    for (std::size_t i = 0; i < kControls.size(); ++i)
        if (static_cast<std::size_t>(kControls[i].id) != i) return false;
    return true;
}
static_assert(inCreationOrder(), "kControls is indexed by Ctl");

// Left, top, width and height in twips, the unit twipsToPixels converts. A control inside a frame
// is relative to it: Text3 at (120, 240) in Frame2 at (11880, 0) lies at (12000, 240) in the
// window. The spectrum program places all six graphs: CW1..CW3 on the left, 13215 wide, and
// CW4..CW6 beside them at 13800.
constexpr Place kSpectrumPlaces[] = {
    {Ctl::Image1, 0, 0, 1605, 1575},     {Ctl::Title, 1560, 240, 2055, 495},
    {Ctl::Label2, 1560, 960, 1815, 255}, {Ctl::Combo1, 1680, 1200, 1815, 315},
    {Ctl::Frame1, 3480, 0, 8175, 735},   {Ctl::Label3, 120, 240, 1815, 375},
    {Ctl::Label4, 2880, 240, 1575, 375}, {Ctl::Text1, 4440, 240, 855, 375},
    {Ctl::Label1, 5400, 240, 1575, 375}, {Ctl::Text4, 5400, 240, 975, 405},
    {Ctl::Text2, 10440, 240, 975, 375},  {Ctl::Frame2, 11880, 0, 4935, 735},
    {Ctl::Text3, 120, 240, 4335, 375},   {Ctl::Command1, 16920, 120, 1455, 615},
    {Ctl::cmdReadBlock, 3480, 840, 1575, 615},
    {Ctl::Frame3, 5160, 840, 2895, 615}, {Ctl::Label5, 120, 240, 495, 255},
    {Ctl::Label6, 960, 240, 495, 255},   {Ctl::Label8, 1920, 240, 495, 255},
    {Ctl::Check4, 600, 240, 255, 255},   {Ctl::Check5, 1560, 240, 255, 255},
    {Ctl::Check6, 2520, 240, 255, 255},  {Ctl::Frame4, 8280, 840, 3375, 615},
    {Ctl::Check7, 120, 240, 1095, 255},  {Ctl::Check8, 1320, 240, 1095, 255},
    {Ctl::Check9, 2400, 240, 975, 255},  {Ctl::Command4, 11880, 840, 975, 615},
    {Ctl::Command5, 12960, 840, 975, 615}, {Ctl::Command2, 14040, 840, 1335, 615},
    {Ctl::Command3, 15480, 840, 1335, 615}, {Ctl::Check1, 17040, 840, 1335, 255},
    {Ctl::Check2, 17040, 1200, 1335, 255}, {Ctl::CW1, 600, 1560, 13215, 2895},
    {Ctl::CW2, 600, 4440, 13215, 2895},  {Ctl::CW3, 600, 7320, 13215, 2895},
    {Ctl::CW4, 13800, 1560, 4455, 2895}, {Ctl::CW5, 13800, 4440, 4455, 2895},
    {Ctl::CW6, 13800, 7320, 4455, 2895}, {Ctl::Label7, 0, 3000, 615, 495},
    {Ctl::Label9, 0, 5760, 615, 495},    {Ctl::Label10, 0, 8520, 615, 495},
};

// CW4..CW6 have no place here, so resolve finds nothing for them and the mini window has three
// graphs only. Each graph starts 2040 twips below the one before.
constexpr Place kMiniPlaces[] = {
    {Ctl::Image1, 0, 0, 1245, 975},      {Ctl::Title, 1320, 120, 1455, 375},
    {Ctl::Label2, 1200, 480, 1575, 255}, {Ctl::Combo1, 960, 960, 1815, 315},
    {Ctl::Frame1, 2760, 0, 4935, 735},   {Ctl::Label3, 120, 240, 855, 375},
    {Ctl::Label4, 1800, 240, 615, 375},  {Ctl::Text1, 2400, 240, 735, 375},
    {Ctl::Label1, 3360, 240, 495, 375},  {Ctl::Text4, 3600, 240, 975, 315},
    {Ctl::Text2, 6600, 240, 975, 375},   {Ctl::Frame2, 7800, 0, 4215, 735},
    {Ctl::Text3, 120, 240, 3975, 375},   {Ctl::Command1, 12000, 120, 1935, 615},
    {Ctl::cmdReadBlock, 2760, 720, 1575, 495},
    {Ctl::Frame3, 4320, 600, 2895, 615}, {Ctl::Label5, 120, 240, 495, 255},
    {Ctl::Label6, 960, 240, 495, 255},   {Ctl::Label8, 1920, 240, 495, 255},
    {Ctl::Check4, 600, 240, 255, 255},   {Ctl::Check5, 1560, 240, 255, 255},
    {Ctl::Check6, 2520, 240, 255, 255},  {Ctl::Frame4, 7200, 600, 3375, 615},
    {Ctl::Check7, 240, 240, 1095, 255},  {Ctl::Check8, 1320, 240, 1095, 255},
    {Ctl::Check9, 2400, 240, 975, 255},  {Ctl::Command4, 10560, 720, 855, 495},
    {Ctl::Command5, 11400, 720, 855, 495}, {Ctl::Command2, 12240, 720, 855, 495},
    {Ctl::Command3, 13080, 720, 855, 495}, {Ctl::Check1, 1200, 720, 855, 255},
    {Ctl::Check2, 2160, 720, 615, 255},  {Ctl::CW1, 600, 1320, 13335, 2055},
    {Ctl::CW2, 600, 3360, 13335, 2055},  {Ctl::CW3, 600, 5400, 13335, 2055},
    {Ctl::Label7, 0, 1800, 615, 495},    {Ctl::Label9, 0, 3360, 615, 495},
    // "Ch3" beside CW3 (5400..7455); at 4800 it would label channel 2's graph.
    {Ctl::Label10, 0, 5880, 615, 495},
};

// CW1..CW3 run the full width, 17775. Of the right-hand graphs only CW6 is placed, smaller, at
// (9720, 8040); CW4 and CW5 are absent.
constexpr Place kWidePlaces[] = {
    {Ctl::Image1, 0, 0, 1605, 1575},     {Ctl::Title, 1680, 120, 2895, 615},
    {Ctl::Label2, 1680, 960, 1815, 255}, {Ctl::Combo1, 1680, 1200, 1815, 315},
    {Ctl::Frame1, 4680, 0, 7215, 735},   {Ctl::Label3, 360, 240, 735, 375},
    {Ctl::Label4, 2160, 240, 1575, 375}, {Ctl::Text1, 3720, 240, 855, 375},
    {Ctl::Label1, 4680, 240, 1575, 375}, {Ctl::Text4, 5760, 240, 975, 405},
    {Ctl::Text2, 10800, 240, 975, 375},  {Ctl::Frame2, 12000, 0, 4935, 735},
    {Ctl::Text3, 120, 240, 4335, 375},   {Ctl::Command1, 17040, 120, 1335, 615},
    {Ctl::cmdReadBlock, 3720, 840, 1575, 615},
    {Ctl::Frame3, 5400, 840, 2895, 615}, {Ctl::Label5, 120, 240, 495, 255},
    {Ctl::Label6, 960, 240, 495, 255},   {Ctl::Label8, 1920, 240, 495, 255},
    {Ctl::Check4, 600, 240, 255, 255},   {Ctl::Check5, 1560, 240, 255, 255},
    {Ctl::Check6, 2520, 240, 255, 255},  {Ctl::Frame4, 8520, 840, 3375, 615},
    {Ctl::Check7, 120, 240, 1095, 255},  {Ctl::Check8, 1320, 240, 1095, 255},
    {Ctl::Check9, 2400, 240, 975, 255},  {Ctl::Command4, 12000, 840, 975, 615},
    {Ctl::Command5, 13080, 840, 975, 615}, {Ctl::Command2, 14160, 840, 1335, 615},
    {Ctl::Command3, 15600, 840, 1335, 615}, {Ctl::Check1, 17040, 840, 1335, 255},
    {Ctl::Check2, 17040, 1200, 1335, 255}, {Ctl::CW1, 600, 1560, 17775, 2895},
    {Ctl::CW2, 600, 4440, 17775, 2895},  {Ctl::CW3, 600, 7320, 17775, 2895},
    {Ctl::CW6, 9720, 8040, 4575, 975},   {Ctl::Label7, 0, 3000, 615, 495},
    {Ctl::Label9, 0, 5760, 615, 495},    {Ctl::Label10, 0, 8520, 615, 495},
};

// An override replaces only the fields it sets. Here Title gets a new font, text colour and
// alignment but keeps its name Label12 and its caption.
constexpr Override kSpectrumOverrides[] = {
    {.id = Ctl::Title, .font = FontSpec{"Arial", 15.75, true}, .text = 0x0000C0,
     .align = Align::Centre},
};

// The mini buttons are 855 twips wide against 1335 in the spectrum layout, so their captions are
// shortened. Title is also renamed Label11.
constexpr Override kMiniOverrides[] = {
    {.id = Ctl::Title, .name = "Label11", .font = FontSpec{"Arial", 12, true}, .text = 0x000000},
    {.id = Ctl::Label3, .caption = "Blocks"},
    {.id = Ctl::Label4, .caption = "Bytes"},
    {.id = Ctl::Label1, .caption = "SPS"},
    {.id = Ctl::Text3, .font = FontSpec{"Arial", 8.25, false}},
    {.id = Ctl::Command2, .caption = "-Zoom"},
    {.id = Ctl::Command3, .caption = "+Zoom"},
    {.id = Ctl::Command4, .caption = "-Time"},
    {.id = Ctl::Command5, .caption = "+Time"},
    {.id = Ctl::Check1, .caption = "AUTO"},
    {.id = Ctl::Check2, .caption = "DC"},
};

// Renames Title to Label11 and gives it a larger font; the "Blocks" caption matches the mini
// layout's.
constexpr Override kWideOverrides[] = {
    {.id = Ctl::Title, .name = "Label11", .font = FontSpec{"MS Sans Serif", 24, true}},
    {.id = Ctl::Label3, .caption = "Blocks"},
    {.id = Ctl::Label2, .caption = "COMPort@115200"},
    // The idle graph: nothing draws on it.
    {.id = Ctl::CW6, .text = kGreen},
};

// clang-format on

}  // namespace

// In order: program name, client width and height in twips (layout_places converts them), a flag
// that is true only in this layout, the places and the overrides.
const WindowLayout kSpectrumLayout{"kalvex_spectrum", 19110, 10650, true, kSpectrumPlaces,
                                   kSpectrumOverrides};
const WindowLayout kMiniLayout{"kalvex_mini", 14085, 7665, false, kMiniPlaces, kMiniOverrides};
const WindowLayout kWideLayout{"kalvex_wide", 18495, 10260, false, kWidePlaces, kWideOverrides};

// Returns nullopt when the program has no place for the control, which is how a layout leaves one
// out. Otherwise it returns the shared description, with the program's overrides applied, and the
// place.
std::optional<ResolvedControl> resolve(const WindowLayout& layout, Ctl id)
{
    const Place* place = nullptr;
    // There is no break, so if a list placed a control twice the last entry would win.
    for (const Place& p : layout.places)
        if (p.id == id) place = &p;
    if (place == nullptr) return std::nullopt;

    // Taken as a copy, so overrides never touch kControls, which every layout shares.
    ControlSpec spec = kControls[static_cast<std::size_t>(id)];
    // Applied in list order: a later override that sets the same field wins.
    for (const Override& o : layout.overrides) {
        if (o.id != id) continue;
        if (o.name) spec.name = *o.name;
        if (o.caption) spec.caption = *o.caption;
        if (o.font) spec.font = *o.font;
        if (o.text) spec.text = *o.text;
        if (o.align) spec.align = *o.align;
    }
    // For example, Title in kMiniLayout resolves to the name Label11, caption "Kalvex", bold Arial
    // 12, text 0x000000, at (1320, 120, 1455, 375).
    return ResolvedControl{spec, *place};
}

}  // namespace kalvex
