// The pairing screen. Its layout belongs to the pairing screen's own work; until then it shows the
// title, the instruction, the QR code and the countdown, and keeps its whole interface.
import QtQuick
import Holvane.Ui

Rectangle {
    id: screen

    property string pairing_title
    property string pairing_instruction
    property string network_hint
    property string this_computer_text
    property var pairing_qr
    property var store_qr
    property real code_life
    property string code_countdown_text
    property string copy_label
    property bool has_devices
    property string network_name
    property string network_summary
    property string language_label
    property string language_name
    property bool menu_open
    property var menu_rows
    property string menu_count_text
    property string menu_heading
    property string menu_no_match_text
    property bool menu_searching
    property bool menu_system_chosen
    property string menu_system_name
    property string menu_query

    signal back_to_devices()
    signal copy_code()
    signal open_play_store()
    signal renew_now()
    signal choose_language(string tag)
    signal clear_language_query()
    signal close_language_menu()
    signal language_query_changed(string text)
    signal open_about()
    signal toggle_language_menu()

    color: "transparent"
    Accessible.role: Accessible.Pane
    Accessible.name: Strings.pairing_label

    OutlinedButton {
        objectName: "back_button"
        visible: screen.has_devices
        x: 24
        y: 24
        text: Strings.back_to_devices_label
        icon: "chevron-left"
        onClicked: screen.back_to_devices()
    }

    Text {
        objectName: "product_name"
        anchors.right: parent.right
        anchors.rightMargin: 24
        y: 32
        text: "Holvane"
        color: "#E5EBE6"
        font.pixelSize: 17
        font.weight: Font.Medium
    }

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 16
        width: Math.min(560, screen.width - 48)

        Text {
            objectName: "pairing_title"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: screen.pairing_title
            color: "#E5EBE6"
            font.pixelSize: 28
            font.weight: Font.Medium
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "pairing_instruction"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: screen.pairing_instruction
            color: "#A8B2AC"
            font.pixelSize: 15
            wrapMode: Text.Wrap
        }
        QrView {
            objectName: "pairing_qr"
            anchors.horizontalCenter: column.horizontalCenter
            width: 232
            height: 232
            image: screen.pairing_qr
            label: Strings.pairing_qr_label
        }
        Text {
            objectName: "code_countdown"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: screen.code_countdown_text
            color: "#A8B2AC"
            font.pixelSize: 13
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8

            TextButton {
                objectName: "renew_button"
                text: Strings.renew_now_label
                icon: "refresh"
                onClicked: screen.renew_now()
            }
            TextButton {
                objectName: "copy_button"
                text: screen.copy_label
                onClicked: screen.copy_code()
            }
        }
        Text {
            objectName: "network_hint"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: screen.network_hint
            color: "#A8B2AC"
            font.pixelSize: 13
            wrapMode: Text.Wrap
        }
    }
}
