// The "Extra Options" tab: one plain control per setting, applied at once, and a "Defaults" button.
#include "ui/extra_options_tab.h"

#include <QCheckBox>
#include <QFocusEvent>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>
#include <optional>

namespace {
// The red line below a control that says why a value was not taken; hidden while empty.
QLabel* newReason(const QString& name, QWidget* parent) {
    auto* reason = new QLabel(parent);
    // showSettings() finds the label again by this name, so the suffix must stay the same in both
    // places.
    reason->setObjectName(name + "_reason");
    reason->setTextFormat(Qt::PlainText);
    reason->setWordWrap(true);
    QPalette warning = reason->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x20));
    reason->setPalette(warning);
    return reason;
}

void showReason(QLabel* reason, const QString& text) {
    reason->setText(text);
    reason->setVisible(!text.isEmpty());
}

// A spin box that lets any whole number be typed, so that a value out of its
// range can be refused with a reason instead of being cut or dropped unseen.
// Arrow steps stay within the range.
class SettingSpinBox : public QSpinBox {
public:
    // say({}) hides the label from the start, since a QLabel would otherwise take up a line while
    // empty.
    SettingSpinBox(QLabel* reason, QWidget* parent) : QSpinBox(parent), reason_(reason) { say({}); }

    // The reason shows below the box only while there is one.
    void say(const QString& reason) { showReason(reason_, reason); }

    // Decides what may stand in the box while typing. Intermediate lets a number outside the range
    // be typed but not taken, and Invalid blocks the keystroke. With a range of 100 to 1000, "5"
    // is Intermediate, "500" is Acceptable, "5000" is Intermediate and "5x" is Invalid.
    QValidator::State validate(QString& input, int&) const override {
        const QString body = typedNumber(input);
        if (body.isEmpty()) return QValidator::Intermediate;
        const std::optional<long long> number = parsed(body);
        if (!number) return QValidator::Invalid;
        return *number >= minimum() && *number <= maximum() ? QValidator::Acceptable : QValidator::Intermediate;
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The check must come before the base class handles the key: the base puts the value in
        // force back into the box, and the refused text would be gone. The same order holds in
        // focusOutEvent().
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) refuseOutOfRange();
        QSpinBox::keyPressEvent(event);
    }

    void focusOutEvent(QFocusEvent* event) override {
        refuseOutOfRange();
        QSpinBox::focusOutEvent(event);
    }

private:
    QString typedNumber(const QString& text) const {
        QString body = text;
        // The suffix is part of the box's text, so it is cut off before the number is read; text
        // typed without it is read as well.
        if (!suffix().isEmpty() && body.endsWith(suffix())) body.chop(suffix().size());
        return body.trimmed();
    }

    static std::optional<long long> parsed(const QString& body) {
        // Fifteen digits always fit a long long, so the conversion cannot overflow. Longer text
        // counts as no number, as does a sign or a separator, because only digits pass the loop
        // below.
        if (body.size() > 15) return std::nullopt;
        for (const QChar c : body)
            if (!c.isDigit()) return std::nullopt;
        // An empty body gets past the loop, and it is this conversion that turns it into nullopt.
        bool ok = false;
        const long long number = body.toLongLong(&ok);
        return ok ? std::optional<long long>(number) : std::nullopt;
    }

    // Says why typed text will not be taken; the spin box then shows the value in force again.
    void refuseOutOfRange() {
        // A number within the range matches none of the branches below, so an earlier reason stays
        // until the valueChanged handler in ExtraOptionsTab clears it.
        const QString body = typedNumber(text());
        const std::optional<long long> number = parsed(body);
        const QLocale locale;
        if (body.isEmpty())
            say("Not changed: type a number.");
        else if (number && *number < minimum())
            say(QString("Not changed: %1 is below the minimum, %2.")
                    .arg(locale.toString(*number), locale.toString(minimum())));
        else if (number && *number > maximum())
            say(QString("Not changed: %1 is above the maximum, %2.")
                    .arg(locale.toString(*number), locale.toString(maximum())));
    }

    QLabel* reason_;
};

QString rangeText(const SettingInfo& info) {
    const QLocale locale;
    QString text = QString("%1 to %2").arg(locale.toString(info.min), locale.toString(info.max));
    // The unit is a C string that must not be null; an empty one means that the setting has no
    // unit.
    if (*info.unit) text += QString(" ") + QString::fromUtf8(info.unit);
    return text;
}
} // namespace

// Builds one control per entry of AllSettings() and files it in flags_, numbers_ or texts_ under
// its id, which is how showSettings() reaches it later. The handlers capture the id and the
// widgets they need, not the loop's `info`.
ExtraOptionsTab::ExtraOptionsTab(QWidget* parent) : QWidget(parent) {
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    for (const SettingInfo& info : AllSettings()) {
        const Setting id = info.id;
        const QString name = QString::fromUtf8(info.name);
        if (info.isText()) {
            auto* line = new QLineEdit(this);
            line->setObjectName(name);
            line->setMinimumWidth(220);
            line->setPlaceholderText("every interface");
            QLabel* reason = newReason(name, this);
            showReason(reason, {});
            // editingFinished comes on Enter and when the line loses focus, not on each key, so a
            // half-typed text is not checked.
            connect(line, &QLineEdit::editingFinished, this, [this, id, line, reason] {
                if (showing_) return;
                const std::string typed = line->text().toLocal8Bit().toStdString();
                const Expected<std::string> normal = ParseSettingText(InfoOf(id), typed);
                if (!normal) {
                    // The typed text is left in the line for correction, and no signal goes out,
                    // so the setting keeps its value.
                    showReason(reason, QString("Not changed: %1.").arg(QString::fromLocal8Bit(normal.error())));
                    return;
                }
                // The reason is cleared before the signal: showSettings() skips a line that still
                // has one, so a receiver that calls it in reply can put the normalized text into
                // the line.
                showReason(reason, {});
                emit textSettingChanged(id, *normal);
            });
            texts_[id] = line;
            auto* field = new QVBoxLayout;
            field->setSpacing(0);
            field->addWidget(line);
            field->addWidget(reason);
            form->addRow(QString::fromUtf8(info.label), field);
        } else if (info.isFlag) {
            auto* box = new QCheckBox(QString::fromUtf8(info.label), this);
            box->setObjectName(name);
            connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
                // toggled also fires when showSettings() sets the box, and showing_ tells that
                // apart from a click.
                if (!showing_) emit settingChanged(id, on ? 1 : 0);
            });
            flags_[id] = box;
            form->addRow(box);
        } else {
            QLabel* reason = newReason(name, this);
            auto* spin = new SettingSpinBox(reason, this);
            spin->setObjectName(name);
            constexpr long long kIntMax = std::numeric_limits<int>::max();
            // The range is set before valueChanged is connected, because raising the minimum above
            // the box's initial 0 changes its value and would be reported as an edit. A maximum
            // beyond what an int holds is cut to the largest int.
            spin->setRange(static_cast<int>(info.min), static_cast<int>(std::min(info.max, kIntMax)));
            // Without keyboard tracking the value changes on Enter, on leaving the box or on a
            // step, not with every digit.
            spin->setKeyboardTracking(false);
            if (*info.unit) spin->setSuffix(QString(" ") + QString::fromUtf8(info.unit));
            spin->setGroupSeparatorShown(false);
            connect(spin, &QSpinBox::valueChanged, this, [this, id, spin](int value) {
                // Any new value clears the reason, one set by showSettings() included. A refused
                // number leaves the value as it was, so valueChanged does not fire and the reason
                // stays visible.
                spin->say({});
                if (!showing_) emit settingChanged(id, value);
            });
            numbers_[id] = spin;

            auto* range = new QLabel(rangeText(info), this);
            range->setObjectName(name + "_range");
            auto* boxAndRange = new QHBoxLayout;
            boxAndRange->setSpacing(6);
            boxAndRange->addWidget(spin);
            boxAndRange->addWidget(range);
            boxAndRange->addStretch();
            auto* field = new QVBoxLayout;
            field->setSpacing(0);
            field->addLayout(boxAndRange);
            field->addWidget(reason);
            form->addRow(QString::fromUtf8(info.label), field);
        }
    }

    auto* defaults = new QPushButton("Defaults", this);
    defaults->setObjectName("DefaultsButton");
    connect(defaults, &QPushButton::clicked, this, &ExtraOptionsTab::askForDefaults);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(defaults);
    buttons->addStretch();

    // The settings scroll within the tab rather than grow the window: a
    // reason shown below a box never moves or resizes anything outside it.
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addStretch();
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setWidget(content);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(scroll);
    // Comes last because it walks the three maps filled above; the controls show a
    // default-constructed Settings until the caller passes its own.
    showSettings(Settings{});
}

void ExtraOptionsTab::showSettings(const Settings& settings) {
    // setChecked() and setValue() fire the same signals as a user's edit. While this flag is set
    // the handlers emit nothing, so showing settings does not report them back as changes.
    showing_ = true;
    for (auto& [id, box] : flags_) box->setChecked(settings.flag(id));
    for (auto& [id, spin] : numbers_) spin->setValue(static_cast<int>(settings.value(id)));
    for (auto& [id, line] : texts_) {
        // A refused text being corrected stays until the next one is taken.
        auto* reason = findChild<QLabel*>(line->objectName() + "_reason");
        if (!reason || reason->text().isEmpty()) line->setText(QString::fromLocal8Bit(settings.text(id)));
    }
    showing_ = false;
}

void ExtraOptionsTab::askForDefaults() {
    // open() below does not block, so the button could be pressed again; the object name ensures
    // that one box at most is up.
    if (window()->findChild<QMessageBox*>("DefaultsBox")) return;
    auto* box = new QMessageBox(QMessageBox::Question, "Defaults",
                                "Put every setting on this tab back to its default?\nThey are saved and applied at once.",
                                QMessageBox::Yes | QMessageBox::No, window());
    box->setObjectName("DefaultsBox");
    // With No as the default button, a stray Enter changes nothing.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // This object only asks. The new values come back through showSettings() if whoever receives
    // defaultsRequested() calls it.
    connect(box, &QMessageBox::finished, this, [this, box] {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) emit defaultsRequested();
    });
    box->open();
}
