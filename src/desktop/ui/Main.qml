// The main window: the two screens and the three dialogs, each existing exactly while its
// condition on App holds, stacked in this order and filling the window. The topmost dialog is
// modal: it alone takes keys and the pointer, and Tab cycles inside it. The keyboard focus never
// stays dropped after an action: it goes back where it was, to the card of a device just paired,
// or to the first control of a screen that replaced the one holding it.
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
    // The last control outside the dialogs that held the focus (a part Tab can reach; the focus
    // also passes through loaders and scopes on its way); it gets the focus back when the last
    // dialog closes.
    property Item focus_return: null
    // Whether a dialog held the keyboard when the focus last settled.
    property bool held_by_dialog: false
    // Whether a control of a screen (not of a dialog) last held the focus.
    property bool screen_held_focus: false
    // From Allow until the device's card shows (the store has taken the pairing first): the
    // card's row, once it is inserted, takes the focus.
    property bool pair_allowed: false
    property int paired_row: -1

    function in_dialog(item) {
        for (let it = item; it !== null; it = it.parent) {
            if (dialogs.includes(it)) return true;
        }
        return false;
    }

    // Still shown and usable: not destroyed, not left without a place in the window.
    function usable(item) {
        if (item === null || !item.visible || !item.enabled) return false;
        for (let it = item; it !== null; it = it.parent) {
            if (it === contentItem) return true;
        }
        return false;
    }

    // Qt Quick has no end to a pass of property changes: the focus moves once the pass is over (one
    // deferred call however many dialogs came or went), to the dialog then on top; with none left,
    // back to the control it came from, or else to the screen's first control.
    function settle_focus() {
        const was_held = held_by_dialog;
        held_by_dialog = top_dialog !== null;
        if (top_dialog !== null) {
            top_dialog.forceActiveFocus();
        } else if (!was_held) {
            return;
        } else if (usable(focus_return)) {
            focus_return.forceActiveFocus();
        } else {
            focus_first_control();
        }
    }

    function focus_first_control() {
        const screen = pairing_loader.item ?? devices_loader.item;
        if (screen !== null) screen.nextItemInFocusChain(true).forceActiveFocus(Qt.TabFocusReason);
    }

    // A screen came in place of the one that held the focus: its first control takes it, unless a
    // dialog holds the keyboard (it gives the focus back when it goes) or a control has it already.
    function focus_new_screen() {
        if (!screen_held_focus || top_dialog !== null) return;
        if (activeFocusItem !== null && activeFocusItem.activeFocusOnTab) return;
        focus_first_control();
    }

    function focus_paired_card() {
        const row = paired_row;
        paired_row = -1;
        if (row < 0 || top_dialog !== null || devices_loader.item === null) return;
        devices_loader.item.focus_card(row);
    }

    onTop_dialogChanged: Qt.callLater(window.settle_focus)
    onActiveFocusItemChanged: {
        if (activeFocusItem === null || !activeFocusItem.activeFocusOnTab) return;
        const in_screen = !in_dialog(activeFocusItem);
        if (in_screen) focus_return = activeFocusItem;
        screen_held_focus = in_screen;
    }

    Connections {
        target: App.devices
        function onRowsInserted(parent, first) {
            if (!window.pair_allowed) return;
            window.pair_allowed = false;
            window.paired_row = first;
            Qt.callLater(window.focus_paired_card);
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
        onLoaded: Qt.callLater(window.focus_new_screen)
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
        onLoaded: Qt.callLater(window.focus_new_screen)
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
