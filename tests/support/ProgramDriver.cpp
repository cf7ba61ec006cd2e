// Preloaded (LD_PRELOAD) into the built CorvaneBackUp by the program tests, it does on the main window what a user
// would, with the window's own commands, so that a test can signal the program while it loads or restores a backup.
// CORVANE_TEST_DRIVE says what: "expand:<caption>" connects (the Reconnect command, which fills the server tree)
// and opens the backup node of that caption; "restore:<caption>" then ticks the node and restores it. The line
// "expanding" and, before the restore, "restoring" are written to the file CORVANE_TEST_DRIVE_MARK just before each
// step. Nothing happens without CORVANE_TEST_DRIVE.

#include <QAction>
#include <QApplication>
#include <QMouseEvent>
#include <QTimer>
#include <QTreeWidget>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

void Mark(const std::string& step) {
    if (const char* file = std::getenv("CORVANE_TEST_DRIVE_MARK")) {
        std::ofstream(file, std::ios::app) << step << "\n" << std::flush;
    }
}

// Clicks along the node's row until its box is ticked: the window's own click handler finds the box.
void Tick(QTreeWidget& tree, QTreeWidgetItem* node) {
    tree.scrollToItem(node);
    const QRect row = tree.visualItemRect(node);
    for (int x = row.left(); x <= row.right() && node->data(0, Qt::CheckStateRole) != Qt::Checked; ++x) {
        const QPointF at(x, row.center().y());
        const QPointF global(tree.viewport()->mapToGlobal(at.toPoint()));
        QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &press);
        QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &release);
    }
}

void Act(QWidget& form, const std::string& drive) {
    const std::size_t colon = drive.find(':');
    const std::string verb = drive.substr(0, colon);
    const QString caption = QString::fromStdString(colon == std::string::npos ? "" : drive.substr(colon + 1));
    auto* reconnect = form.findChild<QAction*>("Reconnect1");
    auto* tree = form.findChild<QTreeWidget*>("treeBacupFiles");
    if (reconnect == nullptr || tree == nullptr) {
        return;
    }
    reconnect->trigger();
    QTreeWidgetItem* root = tree->topLevelItem(0);
    QTreeWidgetItem* backup = nullptr;
    for (int i = 0; root != nullptr && i < root->childCount(); ++i) {
        if (root->child(i)->text(0) == caption) {
            backup = root->child(i);
        }
    }
    if (backup == nullptr) {
        Mark("no backup " + caption.toStdString());
        return;
    }
    Mark("expanding");
    backup->setExpanded(true);
    if (verb == "restore") {
        Tick(*tree, backup);
        Mark("restoring");
        if (auto* restore = form.findChild<QAction*>("Restore2")) {
            restore->trigger();
        }
    }
}

// Waits for the main window to be shown, then acts once.
void Drive() {
    const char* drive = std::getenv("CORVANE_TEST_DRIVE");
    if (drive == nullptr) {
        return;
    }
    auto* poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(50);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, action = std::string(drive)] {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->objectName() == "mainForm" && window->isVisible()) {
                poll->stop();
                Act(*window, action);
                return;
            }
        }
    });
    QTimer::singleShot(0, poll, [poll] { poll->start(); });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(Drive)
