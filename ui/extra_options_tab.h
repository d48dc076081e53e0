// The "Extra Options" tab: one plain control per setting, applied at once, and a "Defaults" button.
#pragma once

#include <QWidget>

#include <map>
#include <string>

#include "catalogue/settings.h"

class QCheckBox;
class QLineEdit;
class QSpinBox;

// Built from AllSettings(): a check box for a flag, a spin box for a number,
// a line for a text ("Listen on"), each with its label; each control's object name is the setting's stored
// name ("http_port"), the button's is "DefaultsButton". A check box applies on
// click, a spin box on Enter, on leaving it, or on a step of its arrows (not
// on every key typed, so "8201" does not pass through 8, 82 and 820).
//
// Beside each spin box, its range and unit ("<name>_range": "100 to 1,000,000
// lines"), and, after a number out of that range was typed, why it was not
// taken ("<name>_reason"); the box then shows the value in force again, and
// the reason goes with the next value taken. A text line applies on Enter or
// on leaving it; a text its setting refuses is not applied and stays in the
// line, with the reason below it ("<name>_reason") until a text is taken.
// "Defaults" asks first, in a window-modal box named DefaultsBox.
class ExtraOptionsTab : public QWidget {
    Q_OBJECT
public:
    explicit ExtraOptionsTab(QWidget* parent = nullptr);

    // Shows `settings` without reporting any change.
    void showSettings(const Settings& settings);

signals:
    void settingChanged(Setting setting, long long value);
    void textSettingChanged(Setting setting, const std::string& text);
    void defaultsRequested();

private:
    void askForDefaults();

    std::map<Setting, QCheckBox*> flags_;
    std::map<Setting, QSpinBox*> numbers_;
    std::map<Setting, QLineEdit*> texts_;
    bool showing_ = false;
};
