// The devices screen: a header that stays in place (product name, network chip, device summary,
// language controls) over a scrolling column of at most 840 px with the banners, the heading, the
// device cards or the empty state and "Add device"; over it the language menu and the remove
// confirmation. Every value comes from its properties and every action leaves as a signal. While
// the menu is open it alone takes the keyboard; a control that takes the focus scrolls into view
// with as much of its banner or card as fits. Where the focus goes after an action is the window's
// focus owner's to decide; the screen tells where its controls stand and focuses one on request.
import QtQuick
import QtQuick.Layouts
import Holvane.Ui
import "window_place.js" as WindowPlace

Rectangle {
    id: screen

    property string disk_alert_text
    property string disk_full_text
    property string disk_free_text
    property string disk_used_text
    property real disk_fill
    property string archive_alert_text
    property string remove_title
    property bool remove_open
    property var devices
    property string devices_summary
    property var too_long_alerts
    property string language_label
    property string language_name
    property string network_name
    property string network_summary
    property bool menu_open
    property bool menu_searching
    property bool menu_system_chosen
    property string menu_count_text
    property string menu_heading
    property string menu_no_match_text
    property string menu_system_name
    property var menu_rows
    property string menu_query

    signal add_device()
    signal ask_remove(string device_id)
    signal cancel_remove()
    signal check_disk_again()
    signal choose_folder(string device_id)
    signal choose_language(string tag)
    signal clear_language_query()
    signal close_language_menu()
    signal confirm_remove()
    signal dismiss_too_long(string alert_id)
    signal language_query_changed(string text)
    signal open_about()
    signal open_folder(string device_id)
    signal toggle_language_menu()
    signal toggle_too_long(string alert_id)

    // The row count of `devices`; no model counts as none.
    property int device_count: 0
    // The screen's top-left corner in window coordinates.
    readonly property point origin: WindowPlace.of(screen)
    // The remove confirmation while it exists; the window gives it the focus, and the rest of the
    // screen is disabled under it.
    readonly property Item remove_dialog: remove_loader.item
    readonly property Item menu_slot: menu_loader
    readonly property Item pill: controls.pill_button
    // The header and the column take neither keys nor the pointer while the menu or the remove
    // confirmation lies over them, so Tab stays in what is on top.
    readonly property bool covered: remove_open || menu_open

    readonly property real header_height: Math.max(Theme.touch_size, Math.ceil(brand.implicitHeight),
                                                    summary_loader.item ? Math.ceil(summary_loader.item.implicitHeight) : 0)
    // The row's minimum: every cell at its own width but the chip and the spacer, which may
    // shrink to nothing, with the row's spacing between the present cells.
    readonly property real header_min_width: brand_width + (summary_loader.active ? summary_width + Theme.space_m : 0)
                                             + controls.implicitWidth + 3 * Theme.space_m
    readonly property real header_width: Math.max(header_min_width, Math.min(width - 2 * Theme.space_xl, Theme.content_max_width))
    readonly property real brand_width: Math.ceil(brand.implicitWidth)
    readonly property real summary_width: summary_loader.item ? Math.ceil(summary_loader.item.implicitWidth) : 0

    readonly property real column_min_width: Math.max(
        Math.ceil(heading.implicitWidth), add_button.implicitWidth,
        disk_loader.item ? disk_loader.item.minimum_width : 0,
        archive_loader.item ? archive_loader.item.minimum_width : 0,
        banners_min_width, list_loader.item ? list_loader.item.minimum_width : 0,
        empty_loader.item ? empty_loader.item.minimum_width : 0)
    property real banners_min_width: 0
    readonly property real viewport_width: Math.max(scroll.width, column_min_width + 2 * Theme.space_xl)
    readonly property real column_width: Math.max(column_min_width, Math.min(viewport_width - 2 * Theme.space_xl, Theme.content_max_width))

    function recount() {
        device_count = devices ? devices.rowCount() : 0;
    }

    // The controls under `root` that Tab reaches, in Tab order.
    function stops(root) {
        const found = [];
        const walk = (item) => {
            if (!item.visible || !item.enabled) return;
            if (item.activeFocusOnTab) found.push(item);
            for (let i = 0; i < item.children.length; ++i) walk(item.children[i]);
        };
        walk(root);
        return found;
    }

    // Shown, usable and still in the window.
    function usable(item) {
        if (item === null || !item.visible || !item.enabled) return false;
        for (let it = item; it !== null; it = it.parent) {
            if (it === screen.Window.contentItem) return true;
        }
        return false;
    }

    // The banner, card or button of the column that holds `item`, or null outside the column.
    function section_of(item) {
        const list = list_loader.item;
        for (let it = item; it !== null; it = it.parent) {
            const up = it.parent;
            if (up === content || up === paths_column || (list !== null && up === list)) return it;
        }
        return null;
    }

    // Where `item` stands in the column: the section around it, the section's top, the row of a
    // card and the item's place among the section's stops; null outside the column.
    function place_of(item) {
        const section = section_of(item);
        if (section === null) return null;
        const list = list_loader.item;
        return {section: section, top: section.mapToItem(scroll.contentItem, 0, 0).y,
                card: list !== null && section.parent === list ? list.index_of(section) : -1,
                stop: Math.max(0, stops(section).indexOf(item))};
    }

    // Focuses the control now at a place that place_of() gave: the stop at its place in its section
    // (a card whose panel changed with the folder); the section gone, for a card the first control of
    // the card now in its row, else of the one before, else "Add device"; for another section (a
    // banner dismissed) the first control now at or below where it began. False when none is left.
    function focus_place(section, top, card, stop) {
        scroll.place(content);
        let target = null;
        if (usable(section)) {
            const in_section = stops(section);
            if (in_section.length > 0) target = in_section[Math.min(stop, in_section.length - 1)];
        } else if (card >= 0) {
            const list = list_loader.item;
            const near = list === null ? null : list.card(card) ?? (card > 0 ? list.card(card - 1) : null);
            target = near !== null ? stops(near)[0] ?? null : null;
            if (target === null) target = add_button;
        }
        if (target === null) {
            const all = stops(content);
            target = all.find((c) => c.mapToItem(scroll.contentItem, 0, 0).y >= top - 0.5) ?? null;
            if (target === null && all.length > 0) target = all[all.length - 1];
        }
        if (target === null) return false;
        target.forceActiveFocus(Qt.TabFocusReason);
        return true;
    }

    // Gives the focus to the card of row `index` of `devices`, if it shows: to its "Choose folder",
    // or where it has none, to its first control. False when the card does not show.
    function focus_card(index) {
        recount();
        const card = list_loader.item ? list_loader.item.card(index) : null;
        const target = card === null ? null : card.choose_button ?? stops(card)[0] ?? null;
        if (target === null) return false;
        target.forceActiveFocus(Qt.TabFocusReason);
        return true;
    }

    function measure_banners() {
        let widest = 0;
        for (let i = 0; i < banners.count; ++i) {
            const banner = banners.itemAt(i);
            if (banner) widest = Math.max(widest, banner.minimum_width);
        }
        banners_min_width = widest;
    }

    onDevicesChanged: recount()
    Component.onCompleted: recount()

    color: "transparent"
    Accessible.role: Accessible.Pane
    Accessible.name: Strings.devices_title

    Connections {
        target: screen.devices ? screen.devices : null
        ignoreUnknownSignals: true
        // Counted after the model's notification has reached every view: a device list created
        // inside the notification would also hear it and add its first card twice.
        function onRowsInserted() { Qt.callLater(screen.recount); }
        function onRowsRemoved() { Qt.callLater(screen.recount); }
        function onModelReset() { Qt.callLater(screen.recount); }
        function onLayoutChanged() { Qt.callLater(screen.recount); }
    }

    // Only the chip gives up width and only the spacer takes what is left over; every other cell
    // keeps its own width, which a RowLayout gives a cell that does not fill.
    RowLayout {
        id: header_row
        objectName: "header_row"
        enabled: !screen.covered
        x: Math.max(Theme.space_xl, (screen.width - screen.header_width) / 2)
        y: Theme.space_xl
        width: screen.header_width
        height: screen.header_height
        spacing: Theme.space_m

        Text {
            textFormat: Text.PlainText
            id: brand
            objectName: "brand"
            Layout.preferredWidth: screen.brand_width
            Layout.fillHeight: true
            verticalAlignment: Text.AlignVCenter
            text: "Holvane"
            color: Theme.primary_text
            font.pixelSize: Theme.headline_size
            font.weight: Font.Medium
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Item {
            objectName: "chip_holder"
            // Filling, so a layout may shrink it, but never past the chip's own width.
            Layout.fillWidth: true
            Layout.minimumWidth: 0
            Layout.preferredWidth: chip.implicitWidth
            Layout.maximumWidth: chip.implicitWidth
            Layout.fillHeight: true

            NetworkChip {
                id: chip
                objectName: "network_chip"
                // At the half pixel an odd row height gives; centring anchors would round it.
                y: (parent.height - height) / 2
                width: parent.width
                text: screen.network_name
                summary: screen.network_summary
            }
        }
        Item {
            objectName: "spacer"
            Layout.fillWidth: true
        }
        // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
        // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
        // qmllint disable unqualified
        // The cell is whole pixels wide; the text inside keeps its own width, at the cell's right end.
        Item {
            Layout.preferredWidth: screen.summary_width
            Layout.fillHeight: true
            visible: summary_loader.active

            Loader {
                id: summary_loader
                objectName: "summary_slot"
                anchors.right: parent.right
                height: parent.height
                active: screen.devices_summary !== ""
                sourceComponent: Text {
                    objectName: "devices_summary"
                    verticalAlignment: Text.AlignVCenter
                    text: screen.devices_summary
                    textFormat: Text.PlainText
                    color: Theme.secondary_text
                    font.pixelSize: Theme.small_size
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
        // qmllint enable unqualified
        LanguageControls {
            id: controls
            objectName: "controls"
            Layout.fillHeight: true
            language_label: screen.language_label
            language_name: screen.language_name
            menu_open: screen.menu_open
            onToggle_menu: screen.toggle_language_menu()
            onOpen_about: screen.open_about()
        }
    }

    ScrollArea {
        id: scroll
        objectName: "scroll_area"
        enabled: !screen.covered
        anchors.top: header_row.bottom
        anchors.topMargin: Theme.space_xl
        width: screen.width
        height: Math.max(0, screen.height - y)
        clip: true
        group_of: (part) => screen.section_of(part)
        contentWidth: screen.viewport_width
        contentHeight: Math.max(height, content.height + Theme.space_xl)

        Column {
            id: content
            objectName: "content_column"
            x: Math.max(Theme.space_xl, (screen.viewport_width - screen.column_width) / 2)
            width: screen.column_width
            spacing: Theme.space_xl
            // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
            // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
            // qmllint disable unqualified
            // Each slot takes its section's size; an inactive one is hidden, so it adds no gap.
            Loader {
                id: disk_loader
                objectName: "disk_slot"
                active: screen.disk_alert_text !== ""
                visible: active
                sourceComponent: DiskBanner {
                    objectName: "disk_banner"
                    width: content.width
                    height: preferred_height
                    alert_text: screen.disk_alert_text
                    fill: screen.disk_fill
                    full_text: screen.disk_full_text
                    free_text: screen.disk_free_text
                    used_text: screen.disk_used_text
                    onCheck_again: screen.check_disk_again()
                }
            }
            Loader {
                id: archive_loader
                objectName: "archive_slot"
                active: screen.archive_alert_text !== ""
                visible: active
                sourceComponent: WarningBanner {
                    objectName: "archive_banner"
                    width: content.width
                    height: preferred_height
                    title: Strings.archive_failed_title
                    body: screen.archive_alert_text
                }
            }
            Column {
                id: paths_column
                objectName: "paths_banners"
                width: parent.width
                spacing: Theme.space_xl
                visible: banners.count > 0

                Repeater {
                    id: banners
                    model: screen.too_long_alerts
                    onItemAdded: Qt.callLater(screen.measure_banners)
                    onItemRemoved: Qt.callLater(screen.measure_banners)

                    PathsBanner {
                        required property string device_id
                        required body
                        required dismiss_alert_label
                        required expanded
                        required more
                        required paths
                        required toggle_label
                        required toggle_text
                        objectName: "paths_banner"
                        width: content.width
                        height: preferred_height
                        onMinimum_widthChanged: Qt.callLater(screen.measure_banners)
                        onDismiss_clicked: screen.dismiss_too_long(device_id)
                        onToggle_clicked: screen.toggle_too_long(device_id)
                    }
                }
            }
            Item {
                id: heading_block
                objectName: "heading_block"
                width: parent.width
                height: Math.ceil(heading.implicitHeight) + Theme.space_s

                Text {
                    textFormat: Text.PlainText
                    id: heading
                    objectName: "devices_title"
                    y: Theme.space_s
                    width: parent.width
                    text: Strings.devices_title
                    color: Theme.primary_text
                    font.pixelSize: Theme.display_size
                    wrapMode: Text.NoWrap
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
            Loader {
                id: list_loader
                objectName: "list_slot"
                active: screen.device_count > 0
                visible: active
                sourceComponent: DeviceList {
                    objectName: "device_list"
                    width: content.width
                    devices: screen.devices
                    onAsk_remove: (device_id) => screen.ask_remove(device_id)
                    onChoose_folder: (device_id) => screen.choose_folder(device_id)
                    onOpen_folder: (device_id) => screen.open_folder(device_id)
                }
            }
            Loader {
                id: empty_loader
                objectName: "empty_slot"
                active: screen.device_count === 0
                visible: active
                sourceComponent: Rectangle {
                    objectName: "empty_state"
                    readonly property real minimum_width: empty_words.longest + 2 * Theme.space_xl

                    width: content.width
                    height: Math.ceil(empty_text.implicitHeight) + 2 * Theme.space_xl
                    color: Theme.card
                    radius: Theme.card_radius
                    border.width: 1
                    border.color: Theme.border
                    Accessible.role: Accessible.StaticText
                    Accessible.name: Strings.no_devices_text

                    WordMetrics {
                        id: empty_words
                        text: Strings.no_devices_text
                        font: empty_text.font
                    }
                    Text {
                        textFormat: Text.PlainText
                        id: empty_text
                        objectName: "empty_text"
                        anchors.fill: parent
                        anchors.margins: Theme.space_xl
                        horizontalAlignment: Text.AlignHCenter
                        text: Strings.no_devices_text
                        color: Theme.secondary_text
                        font.pixelSize: Theme.body_size
                        wrapMode: Text.WordWrap
                        Accessible.ignored: true
                    }
                }
            }
            // qmllint enable unqualified
            OutlinedButton {
                id: add_button
                objectName: "add_button"
                width: Math.max(content.width, implicitWidth)
                tile: true
                text: Strings.add_device_label
                icon: "plus"
                onClicked: screen.add_device()
            }
        }
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
    // qmllint disable unqualified
    Loader {
        id: menu_loader
        objectName: "menu_slot"
        enabled: !screen.remove_open
        anchors.fill: parent
        active: screen.menu_open
        sourceComponent: LanguageMenu {
            objectName: "language_menu"
            // One value with the screen's query from the start; a write on either side shows on both.
            Binding on query {
                value: screen.menu_query
            }
            onQueryChanged: screen.menu_query = query
            anchor_bottom: controls.pill_bottom - screen.origin.y
            anchor_right: controls.pill_right - screen.origin.x
            count_text: screen.menu_count_text
            heading: screen.menu_heading
            no_match_text: screen.menu_no_match_text
            rows: screen.menu_rows
            searching: screen.menu_searching
            system_chosen: screen.menu_system_chosen
            system_name: screen.menu_system_name
            onChoose_language: (tag) => screen.choose_language(tag)
            onClear_query: screen.clear_language_query()
            onClose: screen.close_language_menu()
            onQuery_changed: (text) => screen.language_query_changed(text)
        }
    }

    Loader {
        id: remove_loader
        objectName: "remove_slot"
        anchors.fill: parent
        active: screen.remove_open
        sourceComponent: ConfirmDialog {
            objectName: "remove_dialog"
            title: screen.remove_title
            body: Strings.remove_body
            action_label: Strings.remove_label
            onCancel: screen.cancel_remove()
            onConfirm: screen.confirm_remove()
        }
    }
}
