#pragma once

#include <QColor>
#include <QString>

class QApplication;

// The program's one look: named colours, a palette and an application-wide style sheet.
namespace tolv {

inline constexpr char BG[] = "#16181d";
inline constexpr char SURFACE[] = "#1e2128";
inline constexpr char SURFACE_2[] = "#252934";
inline constexpr char BORDER[] = "#2f3441";
inline constexpr char TEXT[] = "#e6e9ef";
inline constexpr char TEXT_DIM[] = "#9aa3b2";
inline constexpr char ACCENT[] = "#3d8bff";
inline constexpr char ACCENT_DK[] = "#2f6fd6";
inline constexpr char GREEN[] = "#34c759";
inline constexpr char RED[] = "#ff5c5c";
inline constexpr char AMBER[] = "#ffb020";

// Object names the style sheet singles out.
inline constexpr char SIDEBAR_OBJECT_NAME[] = "Sidebar";
inline constexpr char PRIMARY_OBJECT_NAME[] = "Primary";
// A message label under a field: an error in red, a warning in amber; either is dimmed like
// any other label while disabled.
inline constexpr char ERROR_OBJECT_NAME[] = "ErrorMessage";
inline constexpr char WARNING_OBJECT_NAME[] = "WarningMessage";

// The style sheet, built from the colour constants.
QString style_sheet();

// Fusion style, the dark palette and the style sheet, installed on the application.
void apply_theme(QApplication& app);

}  // namespace tolv
