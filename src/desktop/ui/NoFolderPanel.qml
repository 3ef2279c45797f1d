// The device card's panel while no download folder is set: why files wait on the phone, and the
// button that chooses a folder.
import QtQuick
import Holvane.Ui

Rectangle {
    id: panel

    property string choose_label

    signal choose_folder()

    readonly property Item choose_button: button

    readonly property real preferred_height: Math.max(texts.height, Theme.control_height) + 2 * Theme.space_m
    // The texts keep their longest word and the title whole beside the button, with the 16 px
    // paddings and spacing and the 12 px right padding.
    readonly property real minimum_width: 2 * Theme.space_l + Theme.space_m
                                          + Math.max(Math.ceil(title.implicitWidth), Math.ceil(body_words.longest))
                                          + button.implicitWidth

    color: Theme.quiet_surface
    radius: Theme.panel_radius
    WordMetrics {
        id: body_words
        text: Strings.no_folder_body
        font: body.font
    }

    // The texts and the button are centred on the panel's height at the half pixel an odd height
    // gives; a RowLayout, or anchors centred on the panel, would round it to a whole pixel.
    Column {
        id: texts
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_l
        anchors.right: button.left
        anchors.rightMargin: Theme.space_l
        y: (panel.height - height) / 2

        Text {
            textFormat: Text.PlainText
            id: title
            objectName: "no_folder_title"
            width: parent.width
            text: Strings.no_folder_title
            color: Theme.primary_text
            font.pixelSize: Theme.body_size
            font.weight: Font.Medium
            wrapMode: Text.NoWrap
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            Accessible.description: Strings.no_folder_body
        }
        Text {
            textFormat: Text.PlainText
            id: body
            objectName: "no_folder_body"
            width: parent.width
            text: Strings.no_folder_body
            color: Theme.secondary_text
            font.pixelSize: Theme.small_size
            wrapMode: Text.WordWrap
            Accessible.ignored: true
        }
    }
    FilledButton {
        id: button
        objectName: "choose_folder_button"
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_m
        y: (panel.height - height) / 2
        text: Strings.choose_folder_label
        icon: "folder-plus"
        label: panel.choose_label
        onClicked: panel.choose_folder()
    }
}
