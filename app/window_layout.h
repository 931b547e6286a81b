#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kalvex {

// Layout units: 1/1440 inch, 15 to a device-independent pixel at 96 dpi.
inline constexpr int kTwipsPerPixel = 15;
constexpr int twipsToPixels(int twips)
{
    return twips / kTwipsPerPixel;
}

using Rgb = std::uint32_t;  // 0xRRGGBB

struct FontSpec {
    std::string_view family;
    double points;
    bool bold;
};

enum class Kind { Picture, Label, TextBox, Button, CheckBox, Frame, Combo, Graph };
enum class Align { Left, Centre };

// Every control any of the programs can carry, in creation order: later ones
// are drawn above earlier ones where they overlap (Text4 and Text2 lie on
// Frame1; the idle CW6 of kalvex_wide lies on CW3).
enum class Ctl {
    Image1,
    Title,
    Label2,
    Combo1,
    Frame1,
    Label3,
    Label4,
    Text1,
    Label1,
    Text4,
    Text2,
    Frame2,
    Text3,
    Command1,
    cmdReadBlock,
    Frame3,
    Label5,
    Label6,
    Label8,
    Check4,
    Check5,
    Check6,
    Frame4,
    Check7,
    Check8,
    Check9,
    Command4,
    Command5,
    Command2,
    Command3,
    Check1,
    Check2,
    CW1,
    CW2,
    CW3,
    CW4,
    CW5,
    CW6,
    Label7,
    Label9,
    Label10,
    Count
};
inline constexpr int kControlCount = static_cast<int>(Ctl::Count);

// What a control is and looks like, the same in every program unless a
// program's layout overrides it. For graphs, `text` is the trace colour;
// for buttons, `back` is the face colour.
struct ControlSpec {
    Ctl id;
    std::string_view name;
    Kind kind;
    std::optional<Ctl> container;  // none: the window itself
    std::string_view caption;
    std::optional<FontSpec> font;  // none: the window's default font
    std::optional<Rgb> text;
    std::optional<Rgb> back;
    Align align = Align::Left;
};

struct Place {
    Ctl id;
    int left, top, width, height;  // layout units, within the container
};

struct Override {
    Ctl id;
    std::optional<std::string_view> name{};
    std::optional<std::string_view> caption{};
    std::optional<FontSpec> font{};
    std::optional<Rgb> text{};
    std::optional<Align> align{};
};

struct WindowLayout {
    std::string_view program;
    int clientWidth, clientHeight;  // layout units
    bool spectrumAnalyser;
    std::span<const Place> places;  // a control without a place is not built
    std::span<const Override> overrides;
};

extern const WindowLayout kSpectrumLayout;
extern const WindowLayout kMiniLayout;
extern const WindowLayout kWideLayout;

inline constexpr FontSpec kWindowFont{"Arial", 8.25, false};
inline constexpr FontSpec kGraphLabelFont{"Arial", 8.25, false};
// Stand-in for a desktop system colour that Qt has no role for.
inline constexpr Rgb kInactiveTitleBarText = 0xD4D0C8;

// A control as one program shows it: the common spec with the program's
// overrides applied, and its place; nullopt when the program lacks it.
struct ResolvedControl {
    ControlSpec spec;
    Place place;
};
std::optional<ResolvedControl> resolve(const WindowLayout& layout, Ctl id);

inline constexpr Rgb kReadingFace = 0x00C000;
inline constexpr Rgb kExitReadingFace = 0xFF0000;
inline constexpr std::string_view kCaptionPrefix = "Kalvex - ";
inline constexpr std::string_view kWebAddress = "www.kalvex.example";

}  // namespace kalvex
