// The desktop program's one visual language: the palette, the two font stacks
// and the application-wide stylesheet. Widgets choose their look by object
// name ("card", "badgeOk", "secondary", ...); the stylesheet gives each name
// its look, so no widget paints its own colours where a name would do.
#pragma once

#include <QString>

namespace ovrin::ui::styles {

// Palette (sRGB hex).
inline constexpr char PRIMARY[] = "#0ea2bd";        // brand teal: primary buttons, switch track, focus, links
inline constexpr char PRIMARY_LIGHT[] = "#1ec3e0";  // button hover, text selection
inline constexpr char PRIMARY_DARK[] = "#0189a1";   // pressed buttons, hover text, pill text
inline constexpr char PRIMARY_SOFT[] = "#e6f6f9";   // pill and selection backgrounds
inline constexpr char TEXT[] = "#1a1f24";           // text, tooltip background
inline constexpr char MUTED[] = "#6b7280";          // secondary text, neutral icons
inline constexpr char BG[] = "#f7f8fa";             // window background
inline constexpr char CARD[] = "#ffffff";           // cards, fields, tables
inline constexpr char BORDER[] = "#e5e9ef";         // borders, disabled switch track
inline constexpr char RED[] = "#ef4444";            // danger button, error text
inline constexpr char RED_SOFT[] = "#fdecec";       // bad badge background
inline constexpr char GREEN[] = "#16a34a";          // ok text
inline constexpr char GREEN_SOFT[] = "#e7f6ec";     // ok badge background
inline constexpr char AMBER[] = "#f59e0b";          // warnings, plan banner alert
inline constexpr char AMBER_SOFT[] = "#fef3dd";     // warn badge and alert banner background

// Font stacks: titles, buttons and badges use HEAD; body text BODY.
inline constexpr char HEAD[] = "'Poppins', 'Segoe UI', 'Helvetica Neue', Arial, sans-serif";
inline constexpr char BODY[] = "'Open Sans', 'Segoe UI', 'Helvetica Neue', Arial, sans-serif";

// The stylesheet applied to the whole application at start.
extern const QString STYLESHEET;

}  // namespace ovrin::ui::styles
