// The device card's panel while no download folder is set: why files wait on the phone, and the
// button that chooses a folder.
import QtQuick
import Holvane.Ui

Rectangle {
    id: panel

    property string choose_label

    signal choose_folder()

    readonly property real text_width: Math.max(0, width - 44 - button.implicitWidth)
    readonly property real text_height: title.height + body.height
    readonly property real preferred_height: Math.max(text_height, 40) + 24
    readonly property real minimum_width: 44 + Math.max(Math.ceil(title.implicitWidth), Math.ceil(body_words.longest))
                                          + button.implicitWidth

    color: Theme.quiet_surface
    radius: Theme.panel_radius
    WordMetrics {
        id: body_words
        text: Strings.no_folder_body
        font: body.font
    }

    Text {
        textFormat: Text.PlainText
        id: title
        objectName: "no_folder_title"
        x: 16
        y: 12 + Math.max(panel.height - 24 - panel.text_height, 0) / 2
        width: panel.text_width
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
        x: 16
        y: title.y + title.height
        width: panel.text_width
        text: Strings.no_folder_body
        color: Theme.secondary_text
        font.pixelSize: Theme.small_size
        wrapMode: Text.WordWrap
        Accessible.ignored: true
    }
    FilledButton {
        id: button
        objectName: "choose_folder_button"
        x: panel.width - 12 - width
        y: 12 + Math.max(panel.height - 24 - 40, 0) / 2
        width: implicitWidth
        text: Strings.choose_folder_label
        icon: "folder-plus"
        label: panel.choose_label
        onClicked: panel.choose_folder()
    }
}
