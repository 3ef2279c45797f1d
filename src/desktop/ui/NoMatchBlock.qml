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

    // 20 above the chip; 8 between the chip, the texts and the button row; 24 below that row.
    implicitWidth: Theme.menu_width
    implicitHeight: Theme.banner_padding + chip.height + title_text.implicitHeight + body_text.implicitHeight
                    + button_row.height + 3 * Theme.space_s + Theme.space_xl

    Rectangle {
        id: chip
        objectName: "chip"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Theme.banner_padding
        width: Theme.touch_size
        height: Theme.touch_size
        radius: Theme.pill_radius
        color: Theme.quiet_surface

        Icon {
            objectName: "search_off_icon"
            anchors.centerIn: parent
            width: Theme.large_icon_size
            height: Theme.large_icon_size
            name: "search-off"
            tint: Theme.secondary_text
        }
    }

    Text {
        id: title_text
        objectName: "no_match_title"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: Theme.space_xl
        anchors.top: chip.bottom
        anchors.topMargin: Theme.space_s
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
        anchors.left: title_text.left
        anchors.right: title_text.right
        anchors.top: title_text.bottom
        anchors.topMargin: Theme.space_s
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
        id: button_row
        objectName: "button_row"
        anchors.left: title_text.left
        anchors.right: title_text.right
        anchors.top: body_text.bottom
        anchors.topMargin: Theme.space_s
        height: Theme.space_xs + show_all_button.height

        TextButton {
            id: show_all_button
            objectName: "show_all_button"
            // The button never goes below its natural width, which is also its smallest; centred at
            // the half pixel an odd width gives.
            width: implicitWidth
            x: Math.max(0, parent.width - width) / 2
            y: Theme.space_xs
            text: Strings.show_all_languages_label
            Accessible.ignored: !block.visible
            onClicked: block.show_all()
        }
    }
}
