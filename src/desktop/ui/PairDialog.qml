// Modal pairing request: the confirmation code, an optional name-clash warning, and Deny (which
// gets keyboard focus with the dialog) beside Allow.
import QtQuick
import Holvane.Ui

DialogLayer {
    id: dialog

    property string code
    property string name_warning

    signal allow()
    signal deny()

    rows_min_width: Math.max(Math.ceil(code_text.implicitWidth), buttons.implicitWidth)

    Text {
        textFormat: Text.PlainText
        id: code_text
        objectName: "code"
        width: parent.width
        text: dialog.code
        color: Theme.primary_text
        font.pixelSize: Theme.title_size
        font.weight: Font.Normal
        font.letterSpacing: 0
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.NoWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Text {
        textFormat: Text.PlainText
        objectName: "name_warning"
        visible: dialog.name_warning !== ""
        width: parent.width
        text: dialog.name_warning
        color: Theme.warning
        font.pixelSize: Theme.body_size
        font.weight: Font.Normal
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: !visible
    }
    Item {
        objectName: "button_row"
        width: parent.width
        height: Theme.space_s + Theme.control_height

        Row {
            id: buttons
            anchors.right: parent.right
            y: Theme.space_s
            spacing: Theme.space_s
            TextButton {
                id: deny_button
                focus: true
                objectName: "deny_button"
                text: Strings.deny_label
                onClicked: dialog.deny()
            }
            FilledButton {
                objectName: "allow_button"
                text: Strings.allow_label
                label: Strings.allow_label
                onClicked: dialog.allow()
            }
        }
    }
}
