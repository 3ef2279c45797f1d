// The pill that shows the current language and opens the language menu. Its open look (fill,
// border, turned chevron) follows `expanded` alone.
import QtQuick
import Holvane.Ui

ButtonBase {
    id: pill

    property string text
    property string label
    property bool expanded: false

    // The caption's one-line width and its smallest (down to "…"), rounded up to whole pixels.
    readonly property int text_preferred: Math.ceil(caption.implicitWidth)
    readonly property int text_minimum: Math.min(text_preferred, Math.ceil(ellipsis.implicitWidth))
    // Around the caption: 10, the globe and 8 on the left; 8, the chevron and 12 on the right.
    readonly property int caption_left: Theme.pill_padding_start + Theme.small_icon_size + Theme.space_s
    readonly property int caption_room: caption_left + Theme.space_s + Theme.chevron_size + Theme.space_m
    readonly property int preferred_width: text_preferred + caption_room
    readonly property int minimum_width: text_minimum + caption_room

    implicitWidth: preferred_width
    implicitHeight: Theme.control_height
    height: Theme.control_height
    radius: Theme.pill_radius
    border.width: 1
    border.color: expanded ? Theme.accent : Theme.outline
    color: expanded ? Theme.quiet_surface : "transparent"
    state_color: Theme.primary_text
    Accessible.name: label
    // Qt Quick 6.4 has no expandable state: the expanded flag is the accessible checked state.
    Accessible.checkable: true
    Accessible.checked: expanded

    Icon {
        objectName: "globe"
        anchors.left: parent.left
        anchors.leftMargin: Theme.pill_padding_start
        anchors.verticalCenter: parent.verticalCenter
        width: Theme.small_icon_size
        height: Theme.small_icon_size
        name: "globe"
        tint: Theme.primary_text
    }
    Caption {
        id: caption
        objectName: "pill_text"
        x: pill.caption_left
        width: Math.max(0, pill.width - pill.caption_room)
        height: parent.height
        text: pill.text
        color: Theme.primary_text
        elide: Text.ElideRight
    }
    Text {
        textFormat: Text.PlainText
        id: ellipsis
        visible: false
        text: "…"
        font: caption.font
        Accessible.ignored: true
    }
    Icon {
        objectName: "chevron"
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_m
        anchors.verticalCenter: parent.verticalCenter
        width: Theme.chevron_size
        height: Theme.chevron_size
        name: "chevron-down"
        tint: Theme.secondary_text
        rotation: pill.expanded ? 180 : 0
    }
}
