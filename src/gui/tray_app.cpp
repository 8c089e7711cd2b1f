#include "gui/tray_app.h"

#include <unistd.h>
#include <QApplication>
#include <QBoxLayout>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTranslator>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "advertise/service_advertiser.h"
#include "app/app_lifecycle.h"
#include "app/app_services.h"
#include "app/autostart.h"
#include "app/system_events.h"
#include "display/display_service.h"
#include "gui/discovery_text.h"
#include "gui/menu_content.h"
#include "gui/mqtt_settings.h"
#include "gui/page_link.h"
#include "gui/pair_window.h"
#include "gui/panel_popup.h"
#include "gui/qt_main_queue.h"
#include "gui/services_controls_model.h"
#include "gui/translation.h"
#include "host/host_controls.h"
#include "pairing/pair_store.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "scenes/scene_runner.h"
#include "server/server.h"

namespace kestrovane {

namespace {

// The panel's view of the helper's services.
class ServicesMenuModel final : public MenuModel {
public:
    ServicesMenuModel(AppServices& services, Autostart login) : services_(services), login_(std::move(login)) {}

    Status status() const override {
        const Server::Published& published = services_.server().published();
        Status status{published.running, published.lastError, services_.notAdvertised()};
        if (published.portTaken) status.portTaken = *published.portTaken;
        status.port = services_.server().port();
        return status;
    }
    std::vector<PairedDevice> devices() const override { return services_.store().devices(); }
    void remove(const std::string& id) override { services_.store().remove(id); }
    bool isKeepingAwake() const override { return services_.controls().isKeepingAwake(); }
    void setKeepAwake(bool on) override { services_.controls().setKeepAwake(on); }
    bool loginEnabled() const override { return login_.enabled(); }
    void setLoginEnabled(bool on) override {
        // The user can try again from the same switch; a failure is not worth a report.
        (void)(on ? login_.enable() : login_.disable());
    }
    void refresh(std::function<void()> completion) override {
        services_.displays().refresh(true, std::move(completion));
    }
    void quit() override { QCoreApplication::quit(); }
    std::vector<std::string> displayNames() override { return services_.displays().displayNames(); }
    std::string noMonitorsReason() const override {
        return discoveryText(services_.displays().discoveryStatus()).toStdString();
    }

private:
    AppServices& services_;
    Autostart login_;
};

// The panel's home-automation switch over the helper's own bridge.
class ServicesMqttModel final : public MqttSettingsModel {
public:
    explicit ServicesMqttModel(AppServices& services) : services_(services) {}
    Current current() const override {
        const auto s = services_.mqtt();
        return {s.url, s.on, s.status};
    }
    std::optional<std::string> apply(const std::string& url, bool on) override { return services_.setMqtt(url, on); }

private:
    AppServices& services_;
};

// A monitor on its stand, drawn rather than shipped so the icon needs no image plug-in.
QIcon displayIcon() {
    QIcon icon;
    for (const int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal u = side / 16.0;
        const QRectF screen(1.5 * u, 2.5 * u, 13 * u, 8.5 * u);
        p.setPen(QPen(QColor(0xF2, 0xF2, 0xF2), 1.2 * u));
        p.setBrush(QColor(0x3A, 0x3F, 0x47));
        p.drawRoundedRect(screen, 1.2 * u, 1.2 * u);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xF2, 0xF2, 0xF2));
        p.drawRect(QRectF(7 * u, 11 * u, 2 * u, 1.8 * u));
        p.drawRoundedRect(QRectF(4.5 * u, 12.6 * u, 7 * u, 1.4 * u), 0.6 * u, 0.6 * u);
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

// Puts the panel next to the tray icon: below it when the tray is at the top of the screen, above
// it otherwise. Without an icon position (some tray hosts keep it to themselves) the pointer,
// which just clicked the icon, stands in for it.
void placePanel(QWidget& panel, const QSystemTrayIcon& tray) {
    const QRect icon = tray.geometry();
    const QRect anchor = icon.isValid() && !icon.isEmpty() ? icon : QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect available = screen->availableGeometry();
    const QSize size = panel.size();
    int x = anchor.center().x() - size.width() / 2;
    int y = anchor.center().y() < available.center().y() ? anchor.bottom() + 4 : anchor.top() - 4 - size.height();
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() - size.width() + 1));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() - size.height() + 1));
    panel.move(x, y);
}

// SIGINT and SIGTERM end the event loop like "終了" does, so the advertisement is withdrawn. The
// handler only writes a byte; the event loop does the rest.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(signalPipe[1], &byte, 1);
}

void quitOnSignals(QObject* owner) {
    if (::pipe(signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
}

}  // namespace

int runTray(const AppOptions& options) {
    static int argc = 1;
    static char name[] = "kestrovane";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("kestrovane"));
    // The panel and the pair window come and go; only "終了" ends the helper.
    QApplication::setQuitOnLastWindowClosed(false);
    QTranslator english;
    if (loadTranslation(english, QLocale(), translationDirs())) QCoreApplication::installTranslator(&english);

    QtMainQueue mainQueue;
    std::unique_ptr<AppServices> services;
    try {
        services = std::make_unique<AppServices>(options, mainQueue);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrovane: %s\n", e.what());
        return 2;
    }
    Server& server = services->server();
    PairStore& store = services->store();

    ServicesMenuModel model(*services, Autostart::forOptions(options));
    ServicesControlsModel controlsModel(services->displays(), services->controls(), services->sceneRunner());
    ServicesMqttModel mqttModel(*services);
    // The panel runs on main, as the schedule timer does: a change from the panel is told at once.
    controlsModel.setSchedules(services->scheduleBook(), SystemClock::instance(),
                               [&services] { services->schedules().rulesChanged(); });
    // The pop-up owns the panel; it follows the panel's height up to the screen's.
    PanelPopup popup(new MenuContent(model, nullptr, {}, &controlsModel));
    MenuContent& panel = popup.panel();

    PairWindowController pairWindow([&server]() { return server.published().pendingPair; });

    // The page's address and QR code, under the status row.
    auto* pageLink = new PageLink(&panel);
    if (auto* box = qobject_cast<QBoxLayout*>(panel.layout())) box->insertWidget(1, pageLink);
    // Home automation, above the bottom row of buttons.
    auto* mqtt = new MqttSettings(mqttModel, &panel);
    if (auto* box = qobject_cast<QBoxLayout*>(panel.layout())) box->insertWidget(box->count() - 1, mqtt);

    std::uint64_t mutedSerial = 0;
    server.setObserver([&] {
        pageLink->setPort(server.published().running ? server.port() : 0, services->advertiser().hostName());
        panel.modelChanged();
        // Told before the flooder's request leaves the window, so the window stays to say it.
        if (const auto& muted = server.published().pairMuted; muted && muted->serial != mutedSerial) {
            mutedSerial = muted->serial;
            pairWindow.noteMuted(muted->address, muted->minutes);
        }
        pairWindow.pendingChanged();
    });
    store.setObserver([&] { panel.modelChanged(); });
    services->controls().setKeepAwakeObserver([&] { panel.modelChanged(); });
    services->setAdvertisementObserver([&] {
        pageLink->setPort(server.published().running ? server.port() : 0, services->advertiser().hostName());
        panel.modelChanged();
    });

    QSystemTrayIcon tray(displayIcon());
    tray.setToolTip(QStringLiteral("Kestrovane"));
    QObject::connect(&tray, &QSystemTrayIcon::activated, &panel, [&](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
        if (popup.isVisible()) {
            popup.hide();
            return;
        }
        panel.modelChanged();
        popup.fit();
        placePanel(popup, tray);
        popup.show();  // showing loads the monitor names
        popup.raise();
        popup.activateWindow();
    });
    // Rows that arrive while it is open change its height: keep it beside the icon and on screen.
    popup.setResized([&popup, &tray] {
        if (popup.isVisible()) placePanel(popup, tray);
    });
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        say("tray: no system tray on this desktop; pairing requests still open the approval window", Priority::warning);
    }
    tray.show();

    AppLifecycle::Actions actions = services->lifecycleActions();
    std::unique_ptr<LogindSleepMonitor> sleepEvents;
    actions.observeSystemEvents = [&app, &mainQueue, &sleepEvents] {
        sleepEvents = std::make_unique<LogindSleepMonitor>(mainQueue, &AppLifecycle::sleepChanged);
        // Every screen that comes, goes or changes its geometry is one screen-parameters change.
        const auto changed = [] { AppLifecycle::screensChangedNow(); };
        const auto watch = [changed](QScreen* screen) {
            QObject::connect(screen, &QScreen::geometryChanged, screen, changed);
            QObject::connect(screen, &QScreen::availableGeometryChanged, screen, changed);
            QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, screen, changed);
        };
        for (QScreen* screen : QGuiApplication::screens()) watch(screen);
        QObject::connect(&app, &QGuiApplication::screenAdded, &app, [changed, watch](QScreen* screen) {
            watch(screen);
            changed();
        });
        QObject::connect(&app, &QGuiApplication::screenRemoved, &app, [changed](QScreen*) { changed(); });
    };
    actions.registerAutostart = [&options] { return Autostart::forOptions(options).enable(); };
    AppLifecycle lifecycle(std::move(actions), services->defaults(), mainQueue);
    lifecycle.setPairWindowHook([&pairWindow] { pairWindow.showPairWindow(); });
    services->attach([] {
        if (AppLifecycle* shared = AppLifecycle::shared()) shared->showPairWindow();
    });

    quitOnSignals(&app);
    lifecycle.launched();
    const int status = QApplication::exec();

    // Phones first (listener, connections, server thread); the display queue and the stores end
    // as `services` goes, after the windows and models that refer to it.
    services->stop();
    std::fflush(stdout);
    return status;
}

}  // namespace kestrovane
