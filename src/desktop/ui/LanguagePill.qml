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
    readonly property int preferred_width: text_preferred + 72
    readonly property int minimum_width: text_minimum + 72

    implicitWidth: preferred_width
    implicitHeight: 40
    height: 40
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
        x: 10
        y: 11
        width: 18
        height: 18
        name: "globe"
        tint: Theme.primary_text
    }
    Caption {
        id: caption
        objectName: "pill_text"
        x: 36
        width: Math.max(0, pill.width - 72)
        height: 40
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
        x: pill.width - 28
        y: 12
        width: 16
        height: 16
        name: "chevron-down"
        tint: Theme.secondary_text
        rotation: pill.expanded ? 180 : 0
    }
}
