// What the language menu shows when its list is empty: the search-off chip, the menu's no-match
// sentence, why other languages show English, and a button that asks for the search to be cleared.
// It is 340 wide, laid out in 292 between 24 px margins, and as tall as its wrapped texts need.
import QtQuick
import Holvane.Ui

Item {
    id: block

    property string title

    readonly property alias button: show_all_button

    signal show_all()

    implicitWidth: 340
    implicitHeight: title_text.implicitHeight + body_text.implicitHeight + 160

    Item {
        objectName: "chip_row"
        x: 24
        y: 20
        width: 292
        height: 48

        Rectangle {
            objectName: "chip"
            x: (292 - 48) / 2
            width: 48
            height: 48
            radius: Theme.pill_radius
            color: Theme.quiet_surface

            Icon {
                objectName: "search_off_icon"
                x: 12
                y: 12
                width: 24
                height: 24
                name: "search-off"
                tint: Theme.secondary_text
            }
        }
    }

    Text {
        id: title_text
        objectName: "no_match_title"
        x: 24
        y: 76
        width: 292
        text: block.title
        font.pixelSize: Theme.body_size
        font.weight: Font.Medium
        color: Theme.primary_text
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: !block.visible
    }

    Text {
        id: body_text
        objectName: "no_match_body"
        x: 24
        y: title_text.y + title_text.implicitHeight + 8
        width: 292
        text: Strings.no_match_body
        font.pixelSize: Theme.small_size
        color: Theme.secondary_text
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
        Accessible.ignored: !block.visible
    }

    Item {
        objectName: "button_row"
        x: 24
        y: body_text.y + body_text.implicitHeight + 8
        width: 292
        height: 44

        TextButton {
            id: show_all_button
            objectName: "show_all_button"
            // The button never goes below its natural width, which is also its smallest.
            width: implicitWidth
            x: Math.max(0, 292 - width) / 2
            y: 4
            text: Strings.show_all_languages_label
            Accessible.ignored: !block.visible
            onClicked: block.show_all()
        }
    }
}
