// A rounded label naming the network the computer is on. Screen readers get the fixed label
// "Network" with the long form of the text.
import QtQuick
import Holvane.Ui

Rectangle {
    id: chip

    property string text
    property string summary

    // The text's one-line width and its smallest (down to "…"), rounded up to whole pixels.
    readonly property int text_preferred: Math.ceil(name_text.implicitWidth)
    readonly property int text_minimum: Math.min(text_preferred, Math.ceil(ellipsis.implicitWidth))
    // The icon and the paddings around the text: 8, the icon, 6 on the left, 12 on the right.
    readonly property int text_left: Theme.space_s + Theme.small_icon_size + Theme.chip_spacing
    readonly property int text_room: text_left + Theme.space_m
    readonly property int preferred_width: text_preferred + text_room
    readonly property int minimum_width: text_minimum + text_room

    implicitWidth: preferred_width
    implicitHeight: Theme.chip_height
    height: Theme.chip_height
    radius: Theme.row_radius
    color: Theme.quiet_surface
    Accessible.role: Accessible.StaticText
    Accessible.name: Strings.network_label
    // Qt Quick 6.4 gives a static text no accessible value: the summary is its description.
    Accessible.description: chip.summary

    Icon {
        objectName: "wifi"
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_s
        anchors.verticalCenter: parent.verticalCenter
        width: Theme.small_icon_size
        height: Theme.small_icon_size
        name: "wifi"
        tint: Theme.accent
    }
    Text {
        textFormat: Text.PlainText
        id: name_text
        objectName: "chip_text"
        x: chip.text_left
        // Never below 0, however narrow a row makes the chip.
        width: Math.max(0, chip.width - chip.text_room)
        height: parent.height
        verticalAlignment: Text.AlignVCenter
        text: chip.text
        color: Theme.primary_text
        font.pixelSize: Theme.small_size
        font.weight: Font.Medium
        font.letterSpacing: Theme.caption_spacing
        elide: Text.ElideRight
        Accessible.ignored: true
    }
    Text {
        textFormat: Text.PlainText
        id: ellipsis
        visible: false
        text: "…"
        font: name_text.font
        Accessible.ignored: true
    }
}
