// The dashboard's clients table offers each client's QR code: the row's
// context menu and a double click open the dialog with the configuration the
// agent controller reads; a client it cannot read gives a message instead.
#include <gtest/gtest.h>

#include <QHelpEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>
#include <QToolTip>

#include "shell/i18n.h"
#include "lib/dashboard_parts.h"
#include "lib/qr_check.h"
#include "qt_app.h"
#include "shipped_texts.h"
#include "ui/dashboard_clients.h"
#include "ui/qr_dialog.h"
#include "ui/text.h"

namespace ovrin::ui {
namespace {

namespace i18n = shell::i18n;
namespace wg = tandrel::wireguard;
using integration::ClientRow;

// Clients named in memory, their files in a folder.
class FolderBackend : public wg::WireGuardBackend {
public:
    FolderBackend(std::filesystem::path dir, std::vector<std::string> names)
        : dir_(std::move(dir)), names_(std::move(names)) {}
    std::filesystem::path client_conf_path(const std::string& name) const override {
        // Builds the path without asking whether the name is listed, so a client that is not in
        // names_ still gets a path.
        return conf_path_in(dir_, name);
    }
    std::vector<std::string> list_clients() const override { return names_; }

private:
    std::filesystem::path dir_;
    std::vector<std::string> names_;
};

// A window painted with two clients, "phone" in row 0 and "ghost" in row 1, followed by the
// table's spare row 2. Only phone has a configuration file.
class DashboardQr : public ::testing::Test {
protected:
    void SetUp() override {
        test::qt_app();
        test::use_shipped_texts();
        parts.dir.write("clients/phone.conf", testing::SHORT_CONF);
        integration::AgentSeams seams;
        // The backend lists phone alone, while the painted reading also has ghost; that is how a
        // row comes to have no readable client behind it.
        seams.backend = std::make_shared<FolderBackend>(parts.dir / "clients", std::vector<std::string>{"phone"});
        // Set before parts.window() builds the window from these parts.
        parts.agent = std::make_shared<integration::AgentController>(*parts.config, nullptr, seams);
        window = parts.window();
        DashboardReading reading;
        reading.clients = {ClientRow{"phone", true, "never", "10.8.0.2"}, ClientRow{"ghost", false, "never", "-"}};
        ASSERT_TRUE(parts.paint(*window, reading));
        table = window->ui().clients_table;
    }
    void TearDown() override {
        // The window goes first, while the agent and the texts it uses are still in place.
        window.reset();
        i18n::reset_for_tests();
    }

    // What a right click on that row offers, if anything.
    QMenu* context_menu(int row) {
        // Menus from earlier requests stay children of the table; deleting them makes sure that
        // the one found below answers this request. findChildren returns its own list, so the loop
        // is not disturbed.
        for (QMenu* old : table->findChildren<QMenu*>()) delete old;
        // The signal carries a position and no row, so the centre of the row's first cell is used
        // for the table to find the row again.
        QPoint at = table->visualRect(window->clients_model()->index(row, 0)).center();
        emit table->customContextMenuRequested(at);
        QList<QMenu*> menus = table->findChildren<QMenu*>();
        return menus.isEmpty() ? nullptr : menus.front();
    }
    template <class T>
    T* opened(const char* name = nullptr) {
        // Closed dialogs can remain as hidden children, so only visible widgets count.
        for (T* w : window->findChildren<T*>())
            if (w->isVisible() && (!name || w->objectName() == name)) return w;
        return nullptr;
    }

    ovrin::testing::DashboardParts parts;
    std::unique_ptr<MainWindow> window;
    QTableView* table = nullptr;
};

TEST_F(DashboardQr, TheRowsMenuOpensTheClientsCode) {
    QMenu* menu = context_menu(0);
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), tr_text("main.client_qr"));
    menu->actions()[0]->trigger();

    QrDialog* dialog = opened<QrDialog>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "phone: QR code");
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    // Goes all the way round: the dialog is saved as a picture and decoded, and the text must
    // equal the client's file. A code that is drawn but unreadable would fail here.
    std::filesystem::path shot = parts.dir / "shot.png";
    ASSERT_TRUE(dialog->grab().save(QString::fromStdString(shot.string())));
    EXPECT_EQ(testing::decode_qr(shot), testing::SHORT_CONF);
    dialog->close_button()->click();

    EXPECT_EQ(context_menu(2), nullptr) << "the spare row is no client";
}

TEST_F(DashboardQr, ADoubleClickOpensItTooAndAClientWithoutAFileGetsAMessage) {
    emit table->doubleClicked(window->clients_model()->index(0, 1));
    QrDialog* dialog = opened<QrDialog>();
    ASSERT_NE(dialog, nullptr);
    // Closed so that the next search for a visible QrDialog can prove that ghost opened none.
    dialog->close();

    emit table->doubleClicked(window->clients_model()->index(1, 0));
    EXPECT_EQ(opened<QrDialog>(), nullptr);
    QMessageBox* box = opened<QMessageBox>("qrError");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "There is no client named ghost on this machine.");
}

TEST_F(DashboardQr, AClientsRowSaysHowToGetItsCode) {
    auto tip_over = [this](int row) {
        QPoint at = table->visualRect(window->clients_model()->index(row, 2)).center();
        QHelpEvent event(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
        // Sent to the viewport, since that is where an item view gets its tooltip events.
        QCoreApplication::sendEvent(table->viewport(), &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // Qt has one tooltip for the whole application, so one left over from elsewhere would spoil
    // the checks. For the same reason the spare row, which must show none, is tried before the
    // rows that do.
    ASSERT_FALSE(QToolTip::isVisible());
    EXPECT_EQ(tip_over(2), "") << "the spare row";
    EXPECT_EQ(tip_over(1), tr_text("main.client_qr_tip"));
    // The window is not painted again after the change, so the tip has to be translated when it is
    // shown.
    i18n::set_language("es", false);
    EXPECT_EQ(tip_over(0), tr_text("main.client_qr_tip")) << "in the language of the moment";
}

}  // namespace
}  // namespace ovrin::ui
