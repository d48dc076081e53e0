// The "Extra Options" tab: one plain control per setting, applied at once, and a "Defaults" button.
#include "ui/extra_options_tab.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <limits>

ExtraOptionsTab::ExtraOptionsTab(QWidget* parent) : QWidget(parent) {
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    for (const SettingInfo& info : AllSettings()) {
        const Setting id = info.id;
        if (info.isFlag) {
            auto* box = new QCheckBox(QString::fromUtf8(info.label), this);
            box->setObjectName(QString::fromUtf8(info.name));
            connect(box, &QCheckBox::toggled, this, [this, id](bool on) {
                if (!showing_) emit settingChanged(id, on ? 1 : 0);
            });
            flags_[id] = box;
            form->addRow(box);
        } else {
            auto* spin = new QSpinBox(this);
            spin->setObjectName(QString::fromUtf8(info.name));
            constexpr long long kIntMax = std::numeric_limits<int>::max();
            spin->setRange(static_cast<int>(info.min), static_cast<int>(std::min(info.max, kIntMax)));
            spin->setKeyboardTracking(false);
            if (*info.unit) spin->setSuffix(QString(" ") + QString::fromUtf8(info.unit));
            spin->setGroupSeparatorShown(false);
            connect(spin, &QSpinBox::valueChanged, this, [this, id](int value) {
                if (!showing_) emit settingChanged(id, value);
            });
            numbers_[id] = spin;
            form->addRow(QString::fromUtf8(info.label), spin);
        }
    }

    auto* defaults = new QPushButton("Defaults", this);
    defaults->setObjectName("DefaultsButton");
    connect(defaults, &QPushButton::clicked, this, &ExtraOptionsTab::defaultsRequested);
    auto* buttons = new QHBoxLayout;
    buttons->addWidget(defaults);
    buttons->addStretch();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addStretch();
    showSettings(Settings{});
}

void ExtraOptionsTab::showSettings(const Settings& settings) {
    showing_ = true;
    for (auto& [id, box] : flags_) box->setChecked(settings.flag(id));
    for (auto& [id, spin] : numbers_) spin->setValue(static_cast<int>(settings.value(id)));
    showing_ = false;
}
