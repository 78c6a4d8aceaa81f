// A client's QR dialog, with a short configuration and with a long one. Each
// shot is read back with zbarimg: what a phone's camera gets from the screen
// must be the configuration itself, at every scale the program is shot at.
#include "lib/qr_check.h"
#include "screens.h"
#include "ui/qr_dialog.h"

namespace ovrin::screenshots {

void qr_dialogs(Camera& camera) {
    struct Shot {
        const char* name;
        const char* client;
        const char* conf;
    } shots[] = {
        {"qr-short", "phone", testing::SHORT_CONF},
        {"qr-long", "laptop-ana", testing::LONG_CONF},
    };
    for (const auto& shot : shots) {
        ui::QrDialog dialog(shot.client, shot.conf);
        if (!camera.shoot(shot.name, &dialog)) continue;
        std::string file = camera.file_of(shot.name).toStdString();
        if (testing::decode_qr(file) != shot.conf) camera.fail(file + " does not scan back to its configuration");
    }
}

}  // namespace ovrin::screenshots
