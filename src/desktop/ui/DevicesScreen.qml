// The devices screen. Its content belongs to the devices screen's own work; until then it shows
// its summary and keeps its whole interface.
import QtQuick
import Holvane.Ui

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

    color: "transparent"
    Accessible.role: Accessible.Pane
    Accessible.name: Strings.devices_title

    Column {
        x: 24
        y: 24
        spacing: 16

        Text {
            objectName: "devices_title"
            text: Strings.devices_title
            color: "#E5EBE6"
            font.pixelSize: 28
            font.weight: Font.Medium
        }
        Text {
            objectName: "devices_summary"
            text: screen.devices_summary
            color: "#A8B2AC"
            font.pixelSize: 15
        }
        OutlinedButton {
            objectName: "add_button"
            tile: true
            width: 240
            text: Strings.add_device_label
            icon: "plus"
            onClicked: screen.add_device()
        }
    }
}
