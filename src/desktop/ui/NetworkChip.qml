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
    readonly property int preferred_width: text_preferred + 44
    readonly property int minimum_width: text_minimum + 44

    implicitWidth: preferred_width
    implicitHeight: 32
    height: 32
    radius: Theme.row_radius
    color: Theme.quiet_surface
    Accessible.role: Accessible.StaticText
    Accessible.name: Strings.network_label
    // Qt Quick 6.4 gives a static text no accessible value: the summary is its description.
    Accessible.description: chip.summary

    Icon {
        objectName: "wifi"
        x: 8
        y: 7
        width: 18
        height: 18
        name: "wifi"
        tint: Theme.accent
    }
    Text {
        textFormat: Text.PlainText
        id: name_text
        objectName: "chip_text"
        x: 32
        width: Math.max(0, chip.width - 44)
        height: 32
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
