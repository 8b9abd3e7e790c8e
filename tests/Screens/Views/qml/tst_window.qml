// SPDX-License-Identifier: GPL-3.0-or-later
import QtQuick
import QtTest

// The main window over the bridge, fed with snapshots; `harness.calls` records
// the model operation each control asks for. The window is a real, visible
// window, so clicks reach the controls.
TestCase {
    id: test
    name: "MainWindow"
    when: windowShown

    property var window: null

    readonly property var servers: [
        { vps_id: 101, name: "Tokyo", public_ip: "127.0.0.11", hysteria2_url: "hysteria2://a@127.0.0.11:8443",
          reality_url: "vless://a@127.0.0.11:443", config_version: 1 },
        { vps_id: 102, name: "Frankfurt", public_ip: "127.0.0.12", hysteria2_url: "hysteria2://a@127.0.0.12:8443",
          reality_url: "vless://a@127.0.0.12:443", config_version: 1 }
    ]
    readonly property var fleet: [{ vpsId: 101, name: "Tokyo" }, { vpsId: 102, name: "Frankfurt" }]

    function initTestCase() {
        const component = Qt.createComponent("qrc:/Corvane/Screens/Main.qml")
        verify(component.status === Component.Ready, component.errorString())
        window = component.createObject(null)
        verify(window !== null)
        // Tall enough that every panel is on screen: clicks outside the window go nowhere.
        window.height = 2600
        window.show()
        verify(waitForRendering(window.contentItem))
    }

    function cleanupTestCase() {
        window.destroy()
        wait(50)  // lets the window go before the engine does
    }

    function init() {
        window.logsOpen = false
        bridge.logFilter = 0
        bridge.logSearch = ""
        feed({})
        harness.clearCalls()
    }

    // A signed-in snapshot with two servers, changed by `extra`.
    function feed(extra) {
        const s = { panelURL: "https://panel.example.com", signedIn: true, servers: servers,
                    lanSharePassword: "pw-123" }
        for (const key in extra) s[key] = extra[key]
        harness.feed(s)
        settle()
    }

    // Lets the layouts place the new content before anything is clicked.
    function settle() { wait(30) }

    function item(name) {
        const found = findChild(window.contentItem, name) || findChild(window.overlay, name)
        verify(found !== null, "no item " + name)
        return found
    }

    function click(name) {
        const target = typeof name === "string" ? item(name) : name
        verify(target.visible, "not visible")
        mouseClick(target)
    }

    function lastCall() { return harness.calls.length > 0 ? harness.calls[harness.calls.length - 1] : "" }

    // --- Sign-in ---------------------------------------------------------------

    function test_signInFieldsAndButton() {
        harness.feed({ panelURL: "https://", signedIn: false })
        settle()
        verify(item("signInScreen").visible)
        const email = item("emailFieldInput")
        mouseClick(email)
        keyClick(Qt.Key_A)
        compare(lastCall(), "setEmail:a")
        click("signInButton")
        compare(lastCall(), "signIn")

        harness.feed({ panelURL: "https://", signedIn: false, busy: true })
        verify(!item("signInButton").enabled)
        harness.feed({ panelURL: "https://", signedIn: false, errorMessage: "Wrong email or password." })
        compare(item("signInErrorText").text, "Wrong email or password.")
    }

    // --- Connection panel ------------------------------------------------------

    function test_connectionPanel_data() {
        return [
            { tag: "no servers", s: { servers: [] }, title: "Disconnected", subtitle: "No servers available",
              glyph: "power", button: "Connect", pulse: false },
            { tag: "disconnected, automatic", s: {}, title: "Disconnected",
              subtitle: "Will connect via Auto \u00b7 pick fastest", glyph: "power", button: "Connect", pulse: false },
            { tag: "disconnected, pinned", s: { pin: { vpsId: 102, reality: false } }, title: "Disconnected",
              subtitle: "Will connect via Hysteria2 on Frankfurt", glyph: "power", button: "Connect", pulse: false },
            { tag: "connecting", s: { status: "connecting", connectedFleet: fleet }, title: "Connecting\u2026",
              subtitle: "Will connect via Auto \u00b7 pick fastest", glyph: "power", button: "Disconnect", pulse: true },
            { tag: "connected", s: { status: "connected", connectedFleet: fleet, activeOutbound: "proxy-1",
                                     delays: { "proxy-1": 41 }, tunnelReachable: true },
              title: "Connected", subtitle: "Reality on Tokyo \u00b7 41 ms", glyph: "shield", button: "Disconnect", pulse: false },
            { tag: "connected, proxy test failed", s: { status: "connected", connectedFleet: fleet,
                                     activeOutbound: "proxy-1", delays: { "proxy-2": 90 } },
              title: "Connected", subtitle: "Reality on Tokyo \u00b7 proxy unreachable", glyph: "shield",
              button: "Disconnect", pulse: false },
            { tag: "connected, unreachable", s: { status: "connected", connectedFleet: fleet,
                                     activeOutbound: "proxy-1", tunnelReachable: false },
              title: "Connected", subtitle: "Connected \u00b7 No internet", glyph: "shield-alert",
              button: "Disconnect", pulse: false },
            { tag: "reconnecting", s: { status: "reconnecting", connectedFleet: fleet }, title: "Reconnecting\u2026",
              subtitle: "Will connect via Auto \u00b7 pick fastest", glyph: "power", button: "Disconnect", pulse: true },
            { tag: "failed", s: { status: "failed", tunnelLastError: "The engine stopped." }, title: "Failed",
              subtitle: "The engine stopped.", glyph: "warning", button: "Connect", pulse: false },
        ]
    }

    function test_connectionPanel(data) {
        feed(data.s)
        compare(item("statusTitle").text, data.title)
        compare(item("connectionSubtitle").text, data.subtitle)
        compare(item("connectGlyph").glyph, data.glyph)
        compare(item("connectButton").text, data.button)
        compare(item("pulseRing").visible, data.pulse)
        click("connectButton")
        compare(harness.calls, ["toggleConnection"])
    }

    // A block of traffic outside the tunnel that outlived it: the title says so, and
    // besides "Connect" the panel offers the disconnect that lifts it.
    function test_connectionPanelWhileTrafficIsBlocked_data() {
        return [
            { tag: "failed", s: { status: "failed", tunnelLastError: "The engine stopped.", trafficBlocked: true },
              title: "Failed \u00b7 traffic blocked until you reconnect or disconnect", offered: true },
            { tag: "reconnecting", s: { status: "reconnecting", connectedFleet: fleet, trafficBlocked: true },
              title: "Reconnecting\u2026 \u00b7 traffic blocked meanwhile", offered: false },
            { tag: "connected", s: { status: "connected", connectedFleet: fleet, trafficBlocked: true },
              title: "Connected", offered: false },
            { tag: "failed, not blocked", s: { status: "failed", tunnelLastError: "The engine stopped." },
              title: "Failed", offered: false },
        ]
    }

    function test_connectionPanelWhileTrafficIsBlocked(data) {
        feed(data.s)
        compare(item("statusTitle").text, data.title)
        compare(item("liftBlock").visible, data.offered)
        if (!data.offered) return
        click("liftBlock")
        compare(harness.calls, ["disconnect"])
    }

    function test_controlsThatChangeTheConnectionWaitWhileWorking() {
        feed({ working: true, status: "connecting", connectedFleet: fleet })
        for (const name of ["connectButton", "entryMenuButton", "exitMenuButton", "autoPill", "server_101",
                            "smartRoutingSwitch", "lanShareSwitch", "signOutButton"]) {
            verify(!item(name).enabled, name + " is enabled while working")
        }
        feed({})
        for (const name of ["connectButton", "entryMenuButton", "autoPill", "server_101", "smartRoutingSwitch"]) {
            verify(item(name).enabled, name)
        }
    }

    function test_privateNetworksLine() {
        feed({ status: "connected", connectedFleet: fleet, siteStatuses: [
            { siteId: 1, name: "Office", mode: "tunnel", endpoint: "127.0.0.41:51820" },
            { siteId: 2, name: "Lab", mode: "on_site" },
            { siteId: 3, name: "Depot", mode: "off" }] })
        compare(item("connectionSites").text,
                "Private networks: Office (inside, via gateway), Lab (on site, direct)")
        feed({})
        verify(!item("connectionSites").visible)
    }

    // --- Throughput ---------------------------------------------------------------

    function test_throughputOnlyWhileConnected() {
        feed({})
        verify(!item("throughputPanel").visible)
        feed({ status: "connected", connectedFleet: fleet, trafficNow: { down: 1536, up: 1023 },
               trafficTotal: { down: 1073741824, up: 1048576 },
               trafficHistory: [{ up: 1, down: 2 }, { up: 3, down: 4 }] })
        verify(item("throughputPanel").visible)
        compare(item("downloadRate").text, "1.5 KB/s")
        compare(item("uploadRate").text, "1023 B/s")
        compare(item("downloadTotal").text, "1.00 GB this session")
        compare(item("uploadTotal").text, "1.00 MB this session")
    }

    function test_sparklineDrawsTheHistory() {
        // Download rises from nothing to its peak: the line runs from the bottom left to the top right.
        feed({ status: "connected", connectedFleet: fleet, trafficNow: { down: 4, up: 0 },
               trafficHistory: [{ up: 0, down: 0 }, { up: 0, down: 2 }, { up: 0, down: 4 }] })
        const spark = item("downloadSparkline")
        // grabImage crops by an item's own x and y: grab the window and crop here.
        const image = grabImage(window.contentItem)
        const at = spark.mapToItem(window.contentItem, 0, 0)
        const tone = spark.color
        const near = c => Math.abs(c.r - tone.r) < 0.2 && Math.abs(c.g - tone.g) < 0.2 && Math.abs(c.b - tone.b) < 0.2
        const rows = x => {
            const out = []
            for (let y = 0; y < spark.height; ++y) if (near(image.pixel(at.x + x, at.y + y))) out.push(y)
            return out
        }
        const left = rows(2), right = rows(spark.width - 3)
        verify(left.length > 0 && right.length > 0, "no line in " + tone)
        verify(Math.min(...left) > spark.height / 2, "the start is not low: " + left)
        verify(Math.max(...right) < spark.height / 2, "the end is not high: " + right)
    }

    // --- Route selector -----------------------------------------------------------------

    function meteredExit(traffic) {
        return { exit_id: 7, vps_id: 101, name: "Osaka", metered: true, ready: true,
                 reality_url: "vless://a@127.0.0.31:443", traffic: traffic }
    }

    function traffic(extra) {
        const t = { provider: "p", status: "normal", remaining_gb: 12, low_threshold_gb: 5, checked_at: "2025-01-01",
                    stale: false, fallback_on_exhaustion: true, using_original: false }
        for (const key in extra) t[key] = extra[key]
        return t
    }

    function test_meteredExit_data() {
        return [
            { tag: "balance", t: traffic({}), summary: "12.00 GB remaining",
              policy: "Shared allowance \u00b7 switches to Original VPS exit when used up \u00b7 no automatic purchases" },
            { tag: "stale balance", t: traffic({ stale: true }), summary: "12.00 GB remaining \u00b7 last known balance",
              policy: "Shared allowance \u00b7 switches to Original VPS exit when used up \u00b7 no automatic purchases" },
            { tag: "unreadable balance", t: traffic({ remaining_gb: null, fallback_on_exhaustion: false }),
              summary: "Balance unavailable", policy: "Shared allowance \u00b7 no automatic purchases" },
            { tag: "used up", t: traffic({ status: "exhausted", remaining_gb: 0 }),
              summary: "Unavailable \u00b7 traffic used up",
              policy: "Shared allowance \u00b7 switches to Original VPS exit when used up \u00b7 no automatic purchases" },
        ]
    }

    function test_meteredExit(data) {
        feed({ selectedExitId: 7, pin: { vpsId: 101, reality: true }, exits: [meteredExit(data.t)] })
        compare(item("exitMenuButton").title, "Osaka")
        compare(item("entryMenuButton").title, "Tokyo")
        verify(!item("routeSummaryText").visible)
        compare(item("trafficSummary").text, data.summary)
        compare(item("policyLine").text, data.policy)
        click("useOriginalExit")
        compare(harness.calls, ["applyRoute:101,nil,true,false"])
    }

    function test_originalExitSummaryAndNotice() {
        feed({ quotaNotice: "Osaka traffic was used up." })
        verify(item("routeSummaryText").visible)
        verify(!item("useOriginalExit").visible)
        verify(item("quotaNotice").visible)
        click("dismissQuotaNotice")
        compare(harness.calls, ["dismissQuotaNotice"])
    }

    function chooseFromMenu(buttonName, index) {
        const button = item(buttonName)
        mouseClick(button)
        const menu = button.menu
        tryCompare(menu, "opened", true)
        settle()
        const entry = menu.itemAt(index)
        verify(entry !== null)
        mouseClick(entry)
        // A closed menu is dropped.
        tryVerify(() => button.menu === null)
    }

    function test_routeMenus() {
        feed({ pin: { vpsId: 101, reality: false }, exits: [meteredExit(traffic({}))] })
        chooseFromMenu("entryMenuButton", 2)  // Auto · fastest
        chooseFromMenu("entryMenuButton", 4)  // Frankfurt, keeping the pinned protocol
        chooseFromMenu("entryMenuButton", 0)  // Refresh
        chooseFromMenu("exitMenuButton", 2)   // Osaka, after the hidden "no exits" line
        chooseFromMenu("exitMenuButton", 0)   // Original VPS exit
        compare(harness.calls, ["applyRoute:nil,nil,false,false", "applyRoute:102,nil,false,false", "refreshServers",
                                "applyRoute:101,7,true,false", "applyRoute:101,nil,false,false"])
    }

    // A protocol choice asks for the protocol alone: the pinned entry and a metered
    // exit stay (the model keeps them; the view asks for nothing else).
    function test_protocolChoice_data() {
        return [
            { tag: "own exit", s: { pin: { vpsId: 102, reality: false } }, checked: "hysteria2" },
            { tag: "automatic protocol", s: { pin: { vpsId: 102, reality: false, anyProtocol: true } }, checked: "auto" },
            { tag: "metered exit", s: { pin: { vpsId: 101, reality: true }, selectedExitId: 7,
                                        exits: [meteredExit(traffic({}))] }, checked: "reality" },
        ]
    }

    function test_protocolChoice(data) {
        feed(data.s)
        for (const key of ["auto", "reality", "hysteria2"]) compare(item("protocol_" + key).checked, key === data.checked, key)
        const entry = item("entryMenuButton").title
        click("protocol_reality")
        click("protocol_auto")
        click("protocol_hysteria2")
        compare(harness.calls, ["chooseProtocol:reality", "chooseProtocol:auto", "chooseProtocol:hysteria2"])
        compare(item("entryMenuButton").title, entry)
    }

    // Without a pinned entry only "Automatic protocol" applies; the others say why.
    function test_protocolNeedsAnEntry() {
        feed({})
        verify(item("protocol_auto").checked)
        const reality = item("protocol_reality")
        verify(!reality.usable)
        compare(reality.Accessible.description, reality.reason)
        verify(reality.reason.indexOf("Choose an entry node") === 0, reality.reason)
        click(reality)
        compare(harness.calls, [])
    }

    // --- Smart routing -------------------------------------------------------------------

    function test_smartRoutingSwitch() {
        feed({ smartRouting: true })
        verify(!item("smartRoutingNote").visible)
        click("smartRoutingSwitch")
        compare(harness.calls, ["setSmartRouting:false"])
        // The switch shows the model's value until the model changes it.
        verify(item("smartRoutingSwitch").checked)
    }

    // --- The desktop: notifications and start at login ------------------------------------

    function test_notificationsSwitch() {
        feed({ notifications: true })
        verify(item("notificationsSwitch").checked)
        click("notificationsSwitch")
        compare(harness.calls, ["setNotifications:false"])
        feed({ notifications: false })
        verify(!item("notificationsSwitch").checked)
        // Without an autostart entry to keep (the harness has none) there is no switch for it.
        verify(!item("startAtLoginSwitch").visible)
    }

    // --- The keyring's way out -------------------------------------------------------------

    function test_keyringRefusalOffersThePrivateFile() {
        const refused = { panelURL: "https://", signedIn: false,
                          errorMessage: "Corvane could not keep your sign-in: your keyring is locked." }
        harness.feed(refused)
        settle()
        verify(!item("fileStoreButton").visible)
        refused.offerFileCredentialStore = true
        harness.feed(refused)
        settle()
        click("fileStoreButton")
        compare(lastCall(), "useFileCredentialStore")
    }

    // A connection through a metered exit is built with smart routing off: the
    // switch shows off, the row says why, and the switch waits.
    function test_smartRoutingThroughAMeteredExit() {
        feed({ smartRouting: true, pin: { vpsId: 101, reality: true }, selectedExitId: 7,
               exits: [meteredExit(traffic({}))] })
        const toggle = item("smartRoutingSwitch")
        verify(!toggle.checked, "shows the setting, not what the connection uses")
        verify(!toggle.usable)
        const note = item("smartRoutingNote")
        verify(note.visible)
        compare(note.text, "Off while a metered exit is in use: all public traffic and DNS use the exit.")
        compare(toggle.Accessible.description, note.text)
        click(toggle)
        compare(harness.calls, [])
        feed({ smartRouting: true, pin: { vpsId: 101, reality: true } })
        verify(toggle.checked && toggle.usable)
        verify(!note.visible)
    }

    // --- Always require the tunnel ----------------------------------------------------------

    function test_lockdownIsOfferedWhereTheServiceCanBlock() {
        for (const state of ["unavailable", "off", "unknown"]) {
            feed({ killSwitch: state, lockdown: { enabled: false, allowLAN: false } })
            verify(!item("lockdownRow").visible, state)
        }
        feed({ killSwitch: "armed", lockdown: { enabled: false, allowLAN: false } })
        verify(item("lockdownRow").visible)
        verify(!item("lockdownLANSwitch").visible, "the LAN choice belongs to the requirement")
        click("lockdownSwitch")
        compare(harness.calls, ["setLockdown:true,false"])
        verify(!item("lockdownSwitch").checked)

        harness.clearCalls()
        feed({ killSwitch: "blocking", lockdown: { enabled: true, allowLAN: false }, trafficBlocked: true })
        verify(item("lockdownSwitch").checked)
        verify(item("lockdownLANSwitch").visible)
        click("lockdownLANSwitch")
        compare(harness.calls, ["setLockdown:true,true"])
        compare(item("statusTitle").text, "Disconnected \u00b7 traffic blocked: the tunnel is always required")
        verify(!item("liftBlock").visible, "a disconnect would lift nothing")
    }

    // --- Private networks ---------------------------------------------------------------------

    readonly property var sites: [
        { site_id: 1, name: "Office", endpoint_host: "127.0.0.41", endpoint_port: 51820, server_public_key: "k",
          cidrs: ["10.10.0.0/16"], address: "10.66.0.2/32", private_key: "p", gateway_overlay_ip: "10.66.0.1" },
        { site_id: 2, name: "Lab", endpoint_host: "127.0.0.42", endpoint_port: 51820, server_public_key: "k",
          cidrs: ["10.20.0.0/16"], address: "10.66.1.2/32", private_key: "p" },
        { site_id: 3, name: "Depot", endpoint_host: "127.0.0.43", endpoint_port: 51820, server_public_key: "k",
          cidrs: ["10.30.0.0/16"], address: "10.66.2.2/32", private_key: "p" }]

    function siteText(id) { return findChild(item("site_" + id), "siteText").text }

    function test_sites() {
        feed({})
        compare(item("sitesSubtitle").text, "no networks configured yet")

        feed({ sites: sites, disabledSiteIds: [3] })
        compare(item("sitesSubtitle").text, "2 available \u00b7 none on this tunnel")
        compare(siteText(1), "Office \u00b7 via 127.0.0.41:51820")
        compare(siteText(3), "Depot \u00b7 off")

        feed({ status: "connected", connectedFleet: fleet, sites: sites, disabledSiteIds: [3],
               delays: { "site-0": 23 },
               siteStatuses: [{ siteId: 1, name: "Office", mode: "tunnel", endpoint: "127.0.0.41:51820" },
                              { siteId: 2, name: "Lab", mode: "tunnel", endpoint: "127.0.0.42:51820" },
                              { siteId: 3, name: "Depot", mode: "off" }] })
        compare(item("sitesSubtitle").text, "2 on this tunnel")
        compare(siteText(1), "Office \u00b7 via 127.0.0.41:51820 \u00b7 23 ms")
        compare(siteText(2), "Lab \u00b7 via 127.0.0.42:51820 \u00b7 probing latency\u2026")

        feed({ status: "connected", connectedFleet: fleet, sites: sites,
               siteStatuses: [{ siteId: 1, name: "Office", mode: "on_site" }] })
        compare(siteText(1), "Office \u00b7 you are on site, reached directly")

        feed({ sites: sites, disabledSiteIds: [3] })
        mouseClick(findChild(item("site_3"), "siteSwitch"))
        mouseClick(findChild(item("site_1"), "siteSwitch"))
        compare(harness.calls, ["setSiteEnabled:3,true", "setSiteEnabled:1,false"])
    }

    // A window in the tray lays nothing out, yet its lists follow the model:
    // rows made and dropped meanwhile (a restarted agent's first snapshot has
    // none) must not be laid out, deleted, when it is shown. Qt 6.4 crashed
    // or spun here when the rows were the children of a layout.
    function test_listsThatChangeWhileTheWindowIsHidden() {
        const lists = { status: "connected", connectedFleet: fleet, sites: sites }
        feed(lists)
        const component = Qt.createComponent("qrc:/Corvane/Screens/Main.qml")
        const hidden = component.createObject(null, { visible: false, height: 2600 })
        verify(hidden !== null)
        try {
            wait(50)
            for (let i = 0; i < 3; ++i) {
                feed({ servers: [], sites: [] })
                feed(lists)
            }
            gc()
            wait(50)  // the dropped rows are deleted
            hidden.show()
            verify(waitForRendering(hidden.contentItem))
            const row = findChild(hidden.contentItem, "site_2")
            verify(row !== null)
            tryVerify(() => row.width > 0 && row.y > 0, 2000, "the site's row is laid out")
            verify(findChild(hidden.contentItem, "server_102") !== null)
        } finally {
            hidden.destroy()
            wait(50)
            // The keyboard goes back to the window the other cases use.
            window.requestActivate()
            tryVerify(() => window.active, 2000)
        }
    }

    // --- LAN sharing ------------------------------------------------------------------------

    function test_lanShare_data() {
        return [
            { tag: "off", s: { lanShare: false }, shown: [] },
            { tag: "not connected", s: { lanShare: true }, shown: ["lanWaiting"] },
            { tag: "no address when started", s: { lanShare: true, status: "connected", connectedFleet: fleet,
                                                   lanAddress: "192.168.1.23" }, shown: ["lanNoAddressAtStart"] },
            { tag: "no address now", s: { lanShare: true, status: "connected", connectedFleet: fleet,
                                          sharingOn: "192.168.1.23" }, shown: ["lanNoAddressNow"] },
            { tag: "sharing", s: { lanShare: true, status: "connected", connectedFleet: fleet,
                                   sharingOn: "192.168.1.23", lanAddress: "192.168.1.23" }, shown: ["lanCredentials"] },
        ]
    }

    function test_lanShare(data) {
        feed(data.s)
        for (const name of ["lanWaiting", "lanNoAddressAtStart", "lanNoAddressNow", "lanCredentials"]) {
            compare(item(name).visible, data.shown.indexOf(name) >= 0, name)
        }
        click("lanShareSwitch")
        compare(harness.calls, ["setLanShare:" + !data.s.lanShare])
    }

    function test_lanShareCopyAndNewPassword() {
        feed({ lanShare: true, status: "connected", connectedFleet: fleet, sharingOn: "192.168.1.23",
               lanAddress: "192.168.1.23" })
        const copy = item("copyURL")
        compare(copy.text, "Copy URL")
        click(copy)
        compare(harness.clipboardText(), "socks5://corvane:pw-123@192.168.1.23:1080")
        compare(copy.text, "Copied")
        tryCompare(copy, "text", "Copy URL", 3000)
        click("newPassword")
        compare(harness.calls, ["regenerateLanSharePassword"])
    }

    // --- Server list ------------------------------------------------------------------------------

    function protocolButton(vpsId, label) { return findChild(item("server_" + vpsId), "protocol_" + label) }

    function test_serverList() {
        feed({ status: "connected", connectedFleet: fleet, activeOutbound: "proxy-3",
               delays: { "proxy-0": 80, "proxy-1": 40, "proxy-3": 120 } })
        compare(item("fleetHeader").text, "Fleet \u00b7 2")
        compare(item("autoRoute").text, "Reality on Frankfurt")
        const card = item("server_102")
        compare(card.server.latency, "120 ms")
        verify(card.server.active)
        compare(protocolButton(102, "HY2").Accessible.description, "probing latency\u2026")
        compare(protocolButton(102, "RT").Accessible.description, "120 ms, Currently active")

        click("autoPill")
        click(protocolButton(102, "RT"))
        click(item("server_101"))  // pins its faster protocol
        compare(harness.calls, ["pinTag:proxy-auto", "pinTag:proxy-3", "pinTag:proxy-1"])
    }

    function test_aLargeFleetMakesOnlyTheCardsNearTheView() {
        const many = []
        for (let i = 0; i < 60; ++i) {
            const ip = "127.0.1." + (i + 1)
            many.push({ vps_id: 1000 + i, name: "Server " + i, public_ip: ip, hysteria2_url: "hysteria2://a@" + ip + ":8443",
                        reality_url: "vless://a@" + ip + ":443", config_version: 1 })
        }
        const page = item("contentScroll").contentItem
        const made = () => many.filter(s => findChild(window.contentItem, "server_" + s.vps_id) !== null).length
        window.height = 700
        try {
            feed({ servers: many })
            verify(made() > 0 && made() <= 20, made() + " cards made")
            // Scrolled to the end: the last card is made, and it pins its server.
            page.contentY = page.contentHeight - page.height
            settle()
            verify(made() <= 20, made() + " cards made")
            const last = item("server_1059")
            click(last)
            compare(harness.calls, ["pinTag:proxy-118"])  // its first share: no delays are known
            // A focused card stays while the page scrolls away from it.
            last.forceActiveFocus()
            page.contentY = 0
            settle()
            verify(findChild(window.contentItem, "server_1059") !== null)
            // Keyboard focus out of sight scrolls the page to it.
            page.contentY = page.contentHeight - page.height
            settle()
            const connect = item("connectButton")
            connect.forceActiveFocus()
            const top = connect.mapToItem(page.contentItem, 0, 0).y
            verify(top >= page.contentY && top + connect.height <= page.contentY + page.height, "connect button out of sight")
        } finally {
            window.height = 2600
            page.contentY = 0
        }
    }

    function test_protocolButtonsShowHowOldTheirDelayIs() {
        feed({ status: "connected", connectedFleet: fleet, activeOutbound: "proxy-1",
               delays: { "proxy-0": 80, "proxy-1": 40, "proxy-2": 55, "proxy-3": 61 },
               delayMeasuredAt: { "proxy-0": harness.now - 200, "proxy-1": harness.now - 59,
                                  "proxy-2": harness.now - 7300 } })
        compare(protocolButton(101, "HY2").Accessible.description, "80 ms \u00b7 3 min ago")
        compare(protocolButton(101, "RT").Accessible.description, "40 ms, Currently active")
        compare(protocolButton(102, "HY2").Accessible.description, "55 ms \u00b7 2 h ago")
        compare(protocolButton(102, "RT").Accessible.description, "61 ms")  // no time known
        compare(item("server_101").server.latency, "40 ms")
    }

    // The automatic group names no member ("") until its first check: the
    // window shows the route chosen, never an empty one.
    function test_automaticGroupBeforeItsFirstCheck_data() {
        return [
            { tag: "automatic", s: {}, subtitle: "Auto \u00b7 pick fastest" },
            { tag: "pinned", s: { pin: { vpsId: 102, reality: true } }, subtitle: "Reality on Frankfurt",
              hint: "Pinned \u2014 currently routing via Reality on Frankfurt" },
        ]
    }

    function test_automaticGroupBeforeItsFirstCheck(data) {
        const s = { status: "connected", connectedFleet: fleet, activeOutbound: "", delays: { "proxy-0": 80 },
                    tunnelReachable: true }
        for (const key in data.s) s[key] = data.s[key]
        feed(s)
        compare(item("connectionSubtitle").text, data.subtitle)
        compare(item("autoRoute").text, "")
        for (const id of [101, 102]) verify(!item("server_" + id).server.active)
        if (data.hint) compare(item("server_102").server.hint, data.hint)
    }

    function test_serverCardBadgesAndHints() {
        feed({ pin: { vpsId: 101, reality: true } })
        compare(item("server_101").server.hint, "Pinned \u2014 currently routing via Reality on Tokyo")
        compare(item("server_102").server.hint, "Click to pin Reality on Frankfurt")
        compare(protocolButton(101, "RT").Accessible.description, "not measured yet")

        feed({ status: "connected", connectedFleet: [fleet[0]], switchingTo: "proxy-0" })
        verify(item("server_101").server.switching)
        const added = item("server_102")
        verify(added.server.reconnectToAdd)
        verify(!added.usable)
        compare(added.server.hint,
                "Frankfurt was added in the panel after this connect \u2014 reconnect to start using it")
        compare(added.Accessible.description, added.server.hint)
    }

    function tipText() {
        const tip = findChild(window.overlay, "hoverTip")
        return tip && tip.visible ? tip.Accessible.name : ""
    }

    // A hint shows under the pointer and on keyboard focus, also on a control that
    // cannot be used now: that one can still be focused, and does nothing.
    function test_hintsOnHoverAndFocus() {
        feed({ status: "connected", connectedFleet: [fleet[0]] })
        const added = item("server_102")
        const hint = "Frankfurt was added in the panel after this connect \u2014 reconnect to start using it"
        mouseMove(added, 20, 10)
        tryVerify(() => tipText() === hint, 3000, tipText())
        mouseClick(added)
        compare(harness.calls, [])
        mouseMove(window.contentItem, 2, 2)
        tryVerify(() => tipText() === "", 3000, tipText())

        // From the keyboard: Tab reaches it, the tip shows, Space and Return do nothing.
        item("server_101").forceActiveFocus()
        for (let i = 0; i < 4 && !added.activeFocus; ++i) keyClick(Qt.Key_Tab)  // past the first card's protocols
        verify(added.activeFocus, "Tab passes over the card")
        verify(added.visualFocus)
        tryVerify(() => tipText() === hint, 3000, tipText())
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(harness.calls, [])
        // A usable control's hint shows on focus too.
        const lift = item("liftBlock")
        feed({ status: "failed", tunnelLastError: "The engine stopped.", trafficBlocked: true })
        lift.forceActiveFocus()
        tryVerify(() => tipText() === "Stop blocking traffic outside the tunnel", 3000, tipText())
        mousePress(window.contentItem, 2, 2)
        mouseRelease(window.contentItem, 2, 2)
        tryVerify(() => tipText() === "", 3000, tipText())
    }


    function test_emptyFleet_data() {
        return [
            { tag: "waiting for the network", s: { servers: [], waitingForNetwork: true }, shown: "fleetWaiting" },
            { tag: "load failed", s: { servers: [], errorMessage: "The panel did not answer." }, shown: "fleetFailed",
              button: "retryServers" },
            { tag: "none approved", s: { servers: [] }, shown: "fleetNone", button: "refreshEmpty" },
        ]
    }

    function test_emptyFleet(data) {
        feed(data.s)
        for (const name of ["fleetWaiting", "fleetFailed", "fleetNone"]) compare(item(name).visible, name === data.shown, name)
        verify(!item("autoPill").visible)
        if (data.button) {
            click(data.button)
            compare(harness.calls, ["refreshServers"])
        }
    }

    function test_headerAndErrorBanner() {
        feed({ errorMessage: "Could not switch server: refused" })
        compare(item("headerSubtitle").text, "panel.example.com \u00b7 v1.4.0")
        verify(item("errorBanner").visible)
        compare(item("errorText").text, "Could not switch server: refused")
        click("signOutButton")
        compare(harness.calls, ["signOut"])
        feed({})
        verify(!item("errorBanner").visible)
    }

    function inView(target) {
        const page = item("contentScroll").contentItem
        const top = target.mapToItem(page.contentItem, 0, 0).y
        return target.visible && top >= page.contentY && top + target.height <= page.contentY + page.height
    }

    // In a window of its usual height a failed connection's error shows under the
    // status, with its actions; the keyboard's page keys reach the banner at the end.
    function test_errorInSight() {
        const page = item("contentScroll").contentItem
        window.height = 700
        try {
            feed({ status: "failed", tunnelLastError: "The engine stopped.", errorMessage: "The engine stopped.",
                   sites: sites, lanShare: true })
            page.contentY = 0
            settle()
            const inline = item("inlineErrorText")
            compare(inline.text, "The engine stopped.")
            verify(inView(inline), "the error is out of sight")
            compare(inline.Accessible.role, Accessible.AlertMessage)
            compare(item("errorText").Accessible.role, Accessible.StaticText)  // announced once
            click("inlineCopyError")
            compare(harness.clipboardText(), "The engine stopped.")
            click("inlineShowLogs")
            verify(window.logsOpen)
            click("closeLogs")
            tryVerify(() => item("inlineShowLogs").activeFocus, 1000, "the keyboard is not back where the logs were opened")
            verify(!item("errorBanner").visible || !inView(item("errorBanner")), "the page is too short to test")

            item("connectButton").forceActiveFocus()
            keyClick(Qt.Key_PageDown)
            verify(page.contentY > 100, "Page Down: " + page.contentY)
            keyClick(Qt.Key_PageUp)
            compare(page.contentY, 0)
            keyClick(Qt.Key_End)
            compare(page.contentY, page.contentHeight - page.height)
            verify(inView(item("errorText")), "End does not show the banner")
            keyClick(Qt.Key_Home)
            compare(page.contentY, 0)
            // Tab reaches the banner's actions and shows them clear of the floating button.
            const last = item("errorCopyError")
            last.forceActiveFocus()
            const bottom = last.mapToItem(page.contentItem, 0, 0).y + last.height
            verify(bottom <= page.contentY + page.height - 48, "under the Show logs button")
        } finally {
            window.height = 2600
            page.contentY = 0
        }
    }

    // --- Log drawer ------------------------------------------------------------------------------

    // Sequence numbers only grow, as the service's do: a cleared drawer hides what came before.
    property int nextSeq: 1
    function logLines() {
        const levels = ["INFO", "DEBUG", "WARN", "ERROR", "TRACE", "FATAL"]
        const base = nextSeq
        nextSeq += levels.length
        return levels.map((level, i) => ({ seq: base + i, line: { ts: "10:00:0" + i, level: level, target: "engine",
                                                               message: "line " + level.toLowerCase() } }))
    }

    function openLogs() {
        click("showLogs")
        tryCompare(item("logDrawerLoader"), "status", Loader.Ready)
    }

    function test_logFilter_data() {
        return [
            { tag: "All", count: 6 },
            { tag: "Warn+", count: 3 },   // WARN, ERROR, FATAL
            { tag: "Error", count: 2 },   // ERROR, FATAL
        ]
    }

    function test_logFilter(data) {
        feed({ logLines: logLines() })
        openLogs()
        click("logFilter_" + data.tag)
        compare(item("logList").count, data.count)
        compare(item("logCount").text, data.count + " lines")
        click("closeLogs")
        verify(!window.logsOpen)
    }

    function test_logDrawerActions() {
        const lines = logLines()
        feed({ logLines: lines })
        openLogs()
        const search = item("logSearch")
        mouseClick(search)
        keyClick(Qt.Key_W); keyClick(Qt.Key_A); keyClick(Qt.Key_R)
        compare(item("logList").count, 1)
        click("copyLogs")
        compare(harness.clipboardText(), "10:00:02 WARN engine: line warn\n")
        mouseClick(search)
        search.selectAll(); keyClick(Qt.Key_Backspace)
        compare(item("logList").count, 6)

        // New lines after a clear show again; the cleared ones stay hidden.
        click("clearLogs")
        compare(item("logList").count, 0)
        verify(item("noLogLines").visible)
        compare(item("noLogLines").text, "No log lines yet. They appear while the tunnel is running.")
        const more = lines.concat([{ seq: nextSeq++, line: { ts: "10:00:07", level: "INFO", target: "", message: "new" } }])
        feed({ logLines: more, diagnosticsNote: "Report sent" })
        compare(item("logList").count, 1)

        click("sendReport")
        compare(harness.calls, ["sendDiagnostics"])
        compare(item("diagnosticsNote").text, "Report sent")
        click("closeLogs")
        verify(!window.logsOpen)
    }

    function test_reportPreviewBeforeSending() {
        feed({ logLines: logLines() })
        openLogs()
        click("previewReport")
        const preview = item("logDrawer").reportPreview
        tryCompare(preview, "opened", true)
        const text = findChild(preview.contentItem, "reportPreviewText")
        verify(text !== null)
        tryVerify(() => text.text.indexOf("\"trigger_reason\": \"manual\"") >= 0, 2000, text.text)
        verify(text.text.indexOf("line warn") >= 0)
        verify(text.readOnly)
        mouseClick(findChild(preview.contentItem, "cancelReport"))
        tryCompare(preview, "visible", false)
        compare(harness.calls, ["previewDiagnostics"])

        click("previewReport")
        tryCompare(preview, "opened", true)
        const send = findChild(preview.contentItem, "sendPreviewedReport")
        tryCompare(send, "enabled", true)  // once the report is there
        mouseClick(send)
        tryCompare(preview, "visible", false)
        compare(harness.calls, ["previewDiagnostics", "previewDiagnostics", "sendDiagnostics"])
        click("closeLogs")
    }

    function test_logListFollowsAGrowingLog() {
        const lines = []
        const base = nextSeq
        nextSeq += 2000
        for (let i = 1; i <= 1000; ++i) lines.push({ seq: base + i, line: { ts: "t", level: "INFO", target: "", message: "m" + i } })
        feed({ logLines: lines })
        openLogs()
        compare(item("logList").count, 1000)
        // The model keeps the last 1000: 300 new lines drop the 300 oldest.
        const next = lines.slice(300)
        for (let i = 1001; i <= 1300; ++i) next.push({ seq: base + i, line: { ts: "t", level: "INFO", target: "", message: "m" + i } })
        feed({ logLines: next })
        compare(item("logList").count, 1000)
        compare(item("logList").itemAtIndex(999) === null || item("logList").itemAtIndex(999).text.endsWith("m1300"), true)
        click("closeLogs")
    }

    // --- Keyboard ---------------------------------------------------------------------

    // A focus ring shows only while the user steers with the keyboard; Space and
    // Return work a button and a switch as a click does.
    function test_keyboardWorksTheControls() {
        feed({ smartRouting: true })
        const connect = item("connectButton")
        mouseClick(connect)
        verify(connect.activeFocus)
        verify(!connect.visualFocus, "a clicked button shows a focus ring")
        keyClick(Qt.Key_Tab)
        keyClick(Qt.Key_Backtab)
        verify(connect.activeFocus && connect.visualFocus)
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(harness.calls, ["toggleConnection", "toggleConnection", "toggleConnection"])
        mousePress(window.contentItem, 2, 2)
        mouseRelease(window.contentItem, 2, 2)
        verify(!connect.visualFocus, "the ring stays after a mouse press")

        harness.clearCalls()
        item("smartRoutingSwitch").forceActiveFocus()
        keyClick(Qt.Key_Space)
        compare(harness.calls, ["setSmartRouting:false"])
        verify(item("smartRoutingSwitch").checked)  // until the model says otherwise
    }

    // Up, Down, Home and End move over the entries that can be chosen, Return
    // chooses, Escape closes without choosing; the focus comes back to the button.
    function test_menuFromTheKeyboard() {
        const button = item("entryMenuButton")
        button.forceActiveFocus()
        keyClick(Qt.Key_Return)
        let menu = button.menu
        tryCompare(menu, "opened", true)
        keyClick(Qt.Key_Down)
        compare(menu.currentItem.text, "Refresh")
        keyClick(Qt.Key_Down)
        compare(menu.currentItem.text, "Auto \u00b7 fastest")  // over the line between them
        keyClick(Qt.Key_End)
        compare(menu.currentItem.text, "Frankfurt")
        keyClick(Qt.Key_Home)
        compare(menu.currentItem.text, "Refresh")
        keyClick(Qt.Key_Escape)
        tryVerify(() => button.menu === null)
        compare(harness.calls, [])
        verify(button.activeFocus)

        keyClick(Qt.Key_Space)
        menu = button.menu
        tryCompare(menu, "opened", true)
        keyClick(Qt.Key_Up)
        compare(menu.currentItem.text, "Frankfurt")
        keyClick(Qt.Key_Return)
        tryVerify(() => button.menu === null)
        compare(harness.calls, ["applyRoute:102,nil,true,false"])
        verify(button.activeFocus)
    }

    // Escape closes the report preview over the log drawer, not the drawer; Tab
    // stays inside the preview.
    function test_popupKeepsTheKeyboard() {
        feed({ logLines: logLines() })
        openLogs()
        click("previewReport")
        const preview = item("logDrawer").reportPreview
        tryCompare(preview, "opened", true)
        const inside = []
        for (let i = 0; i < 6; ++i) {
            keyClick(Qt.Key_Tab)
            inside.push(preview.holds(window.activeFocusItem))
        }
        compare(inside, [true, true, true, true, true, true])
        keyClick(Qt.Key_Escape)
        tryCompare(preview, "visible", false)
        verify(window.logsOpen)
        verify(item("previewReport").activeFocus)
        keyClick(Qt.Key_Escape)
        verify(!window.logsOpen)
    }
}
