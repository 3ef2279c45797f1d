// The main window: the two screens and the three dialogs, each existing exactly while its
// condition on App holds, stacked in this order and filling the window. The topmost dialog is
// modal: it alone takes keys and the pointer, and Tab cycles inside it. Where the keyboard focus
// goes after an action is decided by the focus owner alone.
import QtQuick
import Holvane.Ui
import QtQml
import QtQuick.Window

Window {
    id: window

    // The open dialogs, topmost first: the window's own, then the devices screen's remove
    // confirmation, which lies under them.
    readonly property var dialogs: [quit_loader.item, pair_loader.item, notice_loader.item,
                                    devices_loader.item ? devices_loader.item.remove_dialog : null].filter((d) => d !== null)
    // The dialog that holds the keyboard. Everything under its scrim is disabled, so neither Tab,
    // nor another key, nor the pointer reaches it.
    readonly property Item top_dialog: dialogs.length > 0 ? dialogs[0] : null
    readonly property bool window_dialog_open: quit_loader.item !== null || pair_loader.item !== null
                                               || notice_loader.item !== null
    // From Allow until the device's card shows (the store has taken the pairing first): the
    // card's row, once it is inserted, takes the focus.
    property bool pair_allowed: false
    readonly property Item screen: pairing_loader.item ?? devices_loader.item

    FocusOwner {
        id: focus_owner
        layers: focus_owner.menu !== null ? window.dialogs.concat([focus_owner.menu]) : window.dialogs
        screen: window.screen
        menu_slot: window.screen !== null ? window.screen.menu_slot : null
        root: window.contentItem
        focused: window.activeFocusItem
    }

    Connections {
        target: App.devices
        function onRowsInserted(parent, first) {
            if (!window.pair_allowed) return;
            window.pair_allowed = false;
            focus_owner.card_shown(first);
        }
    }

    title: App.product_name
    color: Theme.window
    minimumWidth: 720
    minimumHeight: 480
    width: 1280
    height: 800
    visible: false

    Loader {
        id: pairing_loader
        objectName: "pairing_loader"
        anchors.fill: parent
        enabled: !window.window_dialog_open
        active: App.screen === "pairing"
        sourceComponent: PairingScreen {
            objectName: "pairing_screen"
            pairing_title: App.pairing_title
            pairing_instruction: App.pairing_instruction
            network_hint: App.network_hint
            this_computer_text: App.this_computer_text
            pairing_qr: App.pairing_qr
            store_qr: App.store_qr
            code_life: App.code_life
            code_countdown_text: App.code_countdown_text
            copy_label: App.copy_label
            has_devices: App.has_devices
            network_name: App.network_name
            network_summary: App.network_summary
            language_label: App.language_label
            language_name: App.language_name
            menu_open: App.menu_open
            menu_rows: App.menu_rows
            menu_count_text: App.menu_count_text
            menu_heading: App.menu_heading
            menu_no_match_text: App.menu_no_match_text
            menu_searching: App.menu_searching
            menu_system_chosen: App.menu_system_chosen
            menu_system_name: App.menu_system_name
            // Linked both ways: a write on either side shows on the other, and a binding object
            // (unlike a plain binding) survives the screen writing the property itself.
            Binding on menu_query {
                value: App.menu_query
            }
            onMenu_queryChanged: App.menu_query = menu_query
            onBack_to_devices: App.back_to_devices()
            onCopy_code: App.copy_code()
            onOpen_play_store: App.open_play_store()
            onRenew_now: App.renew_now()
            onChoose_language: (tag) => App.choose_language(tag)
            onClear_language_query: App.clear_language_query()
            onClose_language_menu: App.close_language_menu()
            onLanguage_query_changed: (text) => App.language_query_changed(text)
            onOpen_about: App.open_about()
            onToggle_language_menu: App.toggle_language_menu()
        }
    }

    Loader {
        id: devices_loader
        objectName: "devices_loader"
        anchors.fill: parent
        enabled: !window.window_dialog_open
        active: App.screen === "devices"
        sourceComponent: DevicesScreen {
            objectName: "devices_screen"
            disk_alert_text: App.disk_alert_text
            disk_full_text: App.disk_full_text
            disk_free_text: App.disk_free_text
            disk_used_text: App.disk_used_text
            disk_fill: App.disk_fill
            archive_alert_text: App.archive_alert_text
            remove_title: App.remove_title
            remove_open: App.remove_open
            devices: App.devices
            devices_summary: App.devices_summary
            too_long_alerts: App.too_long_alerts
            language_label: App.language_label
            language_name: App.language_name
            network_name: App.network_name
            network_summary: App.network_summary
            menu_open: App.menu_open
            menu_searching: App.menu_searching
            menu_system_chosen: App.menu_system_chosen
            menu_count_text: App.menu_count_text
            menu_heading: App.menu_heading
            menu_no_match_text: App.menu_no_match_text
            menu_system_name: App.menu_system_name
            menu_rows: App.menu_rows
            // Linked both ways: a write on either side shows on the other, and a binding object
            // (unlike a plain binding) survives the screen writing the property itself.
            Binding on menu_query {
                value: App.menu_query
            }
            onMenu_queryChanged: App.menu_query = menu_query
            onAdd_device: App.add_device()
            onAsk_remove: (device_id) => App.ask_remove(device_id)
            onCancel_remove: App.cancel_remove()
            onCheck_disk_again: App.check_disk_again()
            onChoose_folder: (device_id) => App.choose_folder(device_id)
            onChoose_language: (tag) => App.choose_language(tag)
            onClear_language_query: App.clear_language_query()
            onClose_language_menu: App.close_language_menu()
            onConfirm_remove: App.confirm_remove()
            onDismiss_too_long: (alert_id) => App.dismiss_too_long(alert_id)
            onLanguage_query_changed: (text) => App.language_query_changed(text)
            onOpen_about: App.open_about()
            onOpen_folder: (device_id) => App.open_folder(device_id)
            onToggle_language_menu: App.toggle_language_menu()
            onToggle_too_long: (alert_id) => App.toggle_too_long(alert_id)
        }
    }

    Loader {
        id: notice_loader
        objectName: "notice_loader"
        anchors.fill: parent
        active: App.notice_title !== ""
        enabled: item !== null && item === window.top_dialog
        sourceComponent: NoticeDialog {
            objectName: "notice_dialog"
            title: App.notice_title
            body: App.notice_body
            onDismiss: App.dismiss_folder_error()
        }
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader cannot instantiate.
    // qmllint disable unqualified
    Loader {
        id: pair_loader
        objectName: "pair_loader"
        anchors.fill: parent
        active: App.pair_title !== ""
        enabled: item !== null && item === window.top_dialog
        sourceComponent: PairDialog {
            objectName: "pair_dialog"
            title: App.pair_title
            body: App.pair_body
            code: App.pair_code
            name_warning: App.pair_name_warning
            onAllow: {
                window.pair_allowed = true;
                App.allow_pair();
            }
            onDeny: {
                window.pair_allowed = false;
                App.deny_pair();
            }
        }
    }
    // qmllint enable unqualified

    Loader {
        id: quit_loader
        objectName: "quit_loader"
        anchors.fill: parent
        active: App.quit_open
        enabled: item !== null && item === window.top_dialog
        sourceComponent: ConfirmDialog {
            objectName: "quit_dialog"
            title: Strings.quit_title
            body: Strings.quit_body
            action_label: Strings.quit_label
            onCancel: App.cancel_quit()
            onConfirm: App.confirm_quit()
        }
    }
}
