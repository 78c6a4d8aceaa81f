/*
 * Turns the sheet template and the constants of styles.h into the finished stylesheet, once, while
 * the program's globals are being set up. build() registers the drawings, swaps each {NAME} for
 * its constant and trims the text, and STYLESHEET keeps the result for the rest of the run. Rules
 * pick widgets by class, object name or the "tone" property, so a widget whose name or property
 * changes after it was first styled has to be polished again to change its look.
 */
#include "ui/styles.h"

#include <utility>

// The sheet's own drawings live in a resource of this static library.
static void load_look_resources() { Q_INIT_RESOURCE(look); }

namespace ovrin::ui::styles {

namespace {

// The sheet is written as plain Qt CSS with {NAME} standing for the palette
// and font constants. Order matters where two rules are equally specific: the
// "transparent labels inside cards" rule comes before the badges and pills so
// that a badge inside a card keeps its own background.
constexpr char SHEET[] = R"css(
QWidget { background-color: {BG}; color: {TEXT}; font-family: {BODY}; font-size: 13px; }
QToolTip { background-color: {TEXT}; color: #ffffff; border: none; padding: 6px 8px; }

QLabel#brand { font-family: {HEAD}; font-size: 24px; font-weight: 700; color: {TEXT}; }
QLabel#heroTitle { font-family: {HEAD}; font-size: 19px; font-weight: 600; color: {TEXT}; }
QLabel#heroSub { color: {MUTED}; font-size: 12px; }
QLabel#title { font-family: {HEAD}; font-size: 18px; font-weight: 600; }
QLabel#cardTitle { font-family: {HEAD}; font-size: 15px; font-weight: 600; }
QLabel#subtitle { color: {MUTED}; font-size: 13px; }
QLabel#fieldLabel { font-family: {HEAD}; color: #374151; font-size: 12px; font-weight: 600; }
QLabel#kpi { font-family: {HEAD}; font-size: 16px; font-weight: 600; }
QLabel#kpiLabel, QLabel#kpiDetail { color: {MUTED}; font-size: 11px; }
QLabel#switchLabel { color: {MUTED}; font-size: 11px; font-weight: 600; }
QLabel#error { color: {RED}; font-size: 12px; }
QLabel#link { color: {PRIMARY}; font-size: 12px; }
QLabel#statusOk { color: {GREEN}; font-weight: 600; }
QLabel#statusWarn { color: #92400e; background-color: #fef3c7; border-radius: 8px; padding: 6px 10px;
    font-size: 12px; font-weight: 600; }
QLabel#statusBad { color: {RED}; font-weight: 600; }
QLabel#value { color: {TEXT}; }

QFrame#card, QFrame#hero, QFrame#tile { background-color: {CARD}; border: 1px solid {BORDER}; }
QFrame#card { border-radius: 14px; }
QFrame#hero { border-radius: 18px; }
QFrame#tile { border-radius: 12px; }
#card QLabel, #hero QLabel, #tile QLabel, #card QCheckBox, #hero QCheckBox, #tile QCheckBox {
    background-color: transparent; }
QWidget#loginRoot { background-color: #ffffff; }

QLabel#pill, QLabel#badgeOk, QLabel#badgeWarn, QLabel#badgeBad, QLabel#badgeMuted {
    font-family: {HEAD}; font-size: 10px; font-weight: 600; border-radius: 10px; padding: 2px 9px; }
QLabel#pill { background-color: {PRIMARY_SOFT}; color: {PRIMARY_DARK}; }
QLabel#badgeOk { background-color: {GREEN_SOFT}; color: {GREEN}; }
QLabel#badgeWarn { background-color: {AMBER_SOFT}; color: #b45309; }
QLabel#badgeBad { background-color: {RED_SOFT}; color: #b91c1c; }
QLabel#badgeMuted { background-color: #eef1f5; color: {MUTED}; }

QFrame#iconPill { background-color: #f3f5f7; border: 1px solid #e5e9ef; border-radius: 12px; }
QLabel#iconPillText { background-color: transparent; color: #374151; font-family: {HEAD}; font-size: 11px;
    font-weight: 600; }

QFrame#planBanner { border-radius: 10px; border: 1px solid {BORDER}; background-color: #f3f5f7; }
QFrame#planBanner[tone="alert"] { border-color: {AMBER}; background-color: {AMBER_SOFT}; }
QLabel#planBannerText { background-color: transparent; color: {MUTED}; font-size: 12px; }
QFrame#planBanner[tone="alert"] QLabel#planBannerText { color: {TEXT}; font-weight: 600; }
QPushButton#planBannerBtn { background-color: {AMBER}; color: #ffffff; border: none; border-radius: 8px;
    padding: 6px 14px; font-weight: 600; min-height: 0px; }
QPushButton#planBannerBtn:hover { background-color: #d98a06; }

QFrame#keyWarning { border-radius: 10px; border: 1px solid {AMBER}; background-color: {AMBER_SOFT}; }
QFrame#keyWarning QLabel { background-color: transparent; }
QLabel#keyWarningText { color: {TEXT}; font-size: 12px; font-weight: 600; }

QPushButton { font-family: {HEAD}; font-weight: 600; font-size: 13px; background-color: {PRIMARY};
    color: #ffffff; border: none; border-radius: 20px; padding: 10px 22px; min-height: 20px; }
QPushButton:hover { background-color: {PRIMARY_LIGHT}; }
QPushButton:pressed { background-color: {PRIMARY_DARK}; }
QPushButton:disabled { background-color: #dfe5ec; color: #9aa4b2; }
QPushButton#secondary, QPushButton#secondarySmall { background-color: {CARD}; border: 1px solid {BORDER};
    color: {TEXT}; }
QPushButton#secondarySmall { color: {MUTED}; font-size: 12px; padding: 6px 14px; border-radius: 16px; }
QPushButton#secondary:hover, QPushButton#secondarySmall:hover { border-color: {PRIMARY}; color: {PRIMARY_DARK}; }
QPushButton#secondary:disabled, QPushButton#secondarySmall:disabled { color: #9aa4b2; }
QPushButton#danger { background-color: {RED}; }
QPushButton#danger:hover { background-color: #dc2626; }
QPushButton#danger:disabled { background-color: #dfe5ec; color: #9aa4b2; }
QPushButton#ghost { background-color: transparent; color: {MUTED}; padding: 6px 22px 6px 10px;
    border-radius: 14px; }
QPushButton#ghost:hover { background-color: #eef1f5; color: {TEXT}; }
QPushButton#ghost::menu-indicator { subcontrol-origin: padding; subcontrol-position: center right; right: 8px;
    width: 10px; }
QPushButton#linkish { background-color: transparent; border: none; color: {TEXT}; padding: 4px 8px; }
/* Qt's own windows keep Qt's look: the tray balloon's close button is not one of our buttons. */
QBalloonTip QPushButton { background-color: transparent; border: none; border-radius: 0px; padding: 0px;
    min-height: 0px; }
QBalloonTip QPushButton:hover { background-color: #eef1f5; }

QLineEdit { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 10px; padding: 10px 14px;
    selection-background-color: {PRIMARY_LIGHT}; }
QLineEdit:focus { border-color: {PRIMARY}; }
QCheckBox { color: #374151; spacing: 8px; }
QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px; border: 1px solid #c9d1da;
    background-color: {CARD}; }
QCheckBox::indicator:checked { background-color: {PRIMARY}; border-color: {PRIMARY};
    image: url(:/ovrin/look/check.svg); }

QToolButton { background-color: transparent; border: none; color: {MUTED}; font-family: {HEAD};
    font-weight: 600; font-size: 12px; padding: 4px 6px; }
QToolButton:hover { color: {PRIMARY_DARK}; }

QPlainTextEdit, QTextEdit { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 12px;
    font-family: 'Consolas', 'Menlo', 'DejaVu Sans Mono', monospace; font-size: 12px; color: #374151;
    padding: 6px; }

QTableView { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 12px;
    gridline-color: transparent; selection-background-color: {PRIMARY_SOFT}; selection-color: {TEXT};
    alternate-background-color: #fafbfc; }
QTableView::item { padding: 6px 8px; border-bottom: 1px solid #f0f2f5; }
QTableView::item:selected { background-color: {PRIMARY_SOFT}; color: {TEXT}; }
QHeaderView { background-color: transparent; }
QHeaderView::section { background-color: {CARD}; color: {MUTED}; font-family: {HEAD}; font-weight: 600;
    font-size: 12px; border: none; border-bottom: 1px solid {BORDER}; padding: 8px; }
QTableCornerButton::section { background-color: {CARD}; border: none; }

QScrollBar:vertical { width: 8px; background: transparent; margin: 2px; }
QScrollBar::handle:vertical { background-color: #d5dbe3; border-radius: 4px; min-height: 24px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; border: none; background: none; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
QScrollBar:horizontal { height: 0px; }

QMenu { background-color: {CARD}; border: 1px solid {BORDER}; border-radius: 8px; padding: 6px; }
QMenu::item { padding: 6px 18px; border-radius: 6px; background-color: transparent; }
QMenu::item:selected { background-color: {PRIMARY_SOFT}; color: {PRIMARY_DARK}; }
QMenu::item:disabled { color: #9aa4b2; }
)css";

// Makes the sheet by plain text replacement, with no CSS parsing and no check of the outcome. A
// colour written directly in the template does not follow the palette: if RED changes,
// QPushButton#danger changes with it, but its hover colour #dc2626 stays until it is edited by
// hand. The same goes for the border of QFrame#iconPill, which is spelled out as #e5e9ef and not
// as {BORDER}.
QString build() {
    // Resources linked in from a static library may be left out or stay unregistered unless
    // something asks for them by name. Without this call the url(:/ovrin/look/check.svg) of a
    // ticked checkbox could find no image. The macro declares a function of the global namespace,
    // which is why the helper that wraps it stands outside ovrin::ui::styles.
    load_look_resources();
    // Each placeholder used in the sheet needs a row here; one without a row stays in the text as
    // it is and spoils the rule around it. A new constant in styles.h is therefore of no use to
    // the sheet until it is added here too. The braces are part of the key, so a short name cannot
    // match inside a longer one: "{PRIMARY}" is not found in "{PRIMARY_SOFT}", and the order of
    // the rows does not matter.
    const std::pair<const char*, const char*> names[] = {
        {"{PRIMARY_LIGHT}", PRIMARY_LIGHT}, {"{PRIMARY_DARK}", PRIMARY_DARK}, {"{PRIMARY_SOFT}", PRIMARY_SOFT},
        {"{PRIMARY}", PRIMARY},             {"{TEXT}", TEXT},                 {"{MUTED}", MUTED},
        {"{BG}", BG},                       {"{CARD}", CARD},                 {"{BORDER}", BORDER},
        {"{RED_SOFT}", RED_SOFT},           {"{RED}", RED},                   {"{GREEN_SOFT}", GREEN_SOFT},
        {"{GREEN}", GREEN},                 {"{AMBER_SOFT}", AMBER_SOFT},     {"{AMBER}", AMBER},
        {"{HEAD}", HEAD},                   {"{BODY}", BODY},
    };
    QString sheet = QString::fromUtf8(SHEET);
    // Each pass replaces all places where one key occurs, matching upper and lower case exactly.
    // The braces of the CSS blocks survive because only a whole key matches: "QWidget {
    // background-color: {BG};" becomes "QWidget { background-color: #f7f8fa;". The values hold no
    // braces themselves, so a later pass cannot change what an earlier one put in.
    for (const auto& [name, value] : names) sheet.replace(QLatin1String(name), QString::fromUtf8(value));
    // The raw string begins and ends with a line break, next to its delimiters; trimming drops
    // both and leaves the inner lines alone.
    return sheet.trimmed();
}

}  // namespace

// Filled before main() runs, so build() must not need a QApplication; it only registers resources
// and edits strings. The constants it reads are constexpr and thus ready in time. Globals in other
// source files have no fixed order relative to this one, so their initialisers must not read
// STYLESHEET: they could meet it before it is built. From main() on it is complete and does not
// change.
const QString STYLESHEET = build();

}  // namespace ovrin::ui::styles
