// A main window on port 0 with its store file in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QTabWidget>

#include <filesystem>
#include <memory>

#include "app/service.h"
#include "server/debug_log.h"
#include "server/log_writer.h"
#include "server/transfer_display.h"
#include "tests/support/fs_support.h"
#include "ui/main_window.h"

class WindowTest : public ::testing::Test {
protected:
    const std::filesystem::path& folder() const { return dir_.path(); }

    // The window over a service on port 0, by default without the players'
    // side (it announces itself on every network interface of the machine).
    MainWindow& start(std::shared_ptr<LogWriter> stderrMirror = nullptr, bool players = false) {
        form_.reset();
        service_ = std::make_unique<Service>(Service::Options{.port = 0, .storeFolder = folder(), .players = players, .detailsCache = folder() / "media.db"});
        form_ = std::make_unique<MainWindow>(*service_, std::move(stderrMirror));
        return *form_;
    }
    void stop() {
        form_.reset();
        service_.reset();
    }

    template <typename T>
    T* child(const char* name) const {
        T* found = form_->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << "no " << name;
        return found;
    }

    // The log view, its tab made the current one: lines go into the view only
    // while it is shown.
    QPlainTextEdit* logView() const {
        child<QTabWidget>("PageControl1")->setCurrentWidget(child<QWidget>("TabSheet5"));
        return child<QPlainTextEdit>("Memo1");
    }

    TempDir dir_;
    std::unique_ptr<Service> service_; // outlives the window that shows it
    std::unique_ptr<MainWindow> form_;
};
