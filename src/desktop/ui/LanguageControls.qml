// The language pill and, to its right, the About button with its tooltip. Reports where the pill
// lies in the window so that the language menu can hang below it.
import QtQuick
import Holvane.Ui
import "window_place.js" as WindowPlace
// Qualified: QtQuick has a type of the same name as the style palette.
import Holvane.Ui as Ui

Item {
    id: controls

    property string language_name
    property string language_label
    property bool menu_open: false
    // Window coordinates of the pill, following every move of the pill or an ancestor.
    readonly property point pill_position: WindowPlace.of(pill)
    readonly property real pill_right: pill_position.x + pill.width
    readonly property real pill_bottom: pill_position.y + pill.height
    readonly property alias pill_button: pill

    // The About button stands 12 px right of the pill in a slot 16 px narrower than its target,
    // which reaches 8 px past the slot on either side.
    readonly property int info_room: Theme.space_m + Theme.touch_size - 2 * Theme.space_s
    readonly property int preferred_width: pill.preferred_width + info_room
    readonly property int minimum_width: pill.minimum_width + info_room

    signal toggle_menu()
    signal open_about()


    implicitWidth: preferred_width
    implicitHeight: Theme.touch_size
    height: Theme.touch_size

    LanguagePill {
        id: pill
        objectName: "pill"
        y: Math.max(0, controls.height - height) / 2
        width: Math.max(pill.minimum_width, controls.width - controls.info_room)
        text: controls.language_name
        label: controls.language_label
        expanded: controls.menu_open
        onClicked: controls.toggle_menu()
    }
    IconButton {
        id: info
        objectName: "info_button"
        x: pill.width + Theme.space_m - Theme.space_s
        icon: "info"
        icon_size: Theme.large_icon_size
        icon_color: Theme.primary_text
        label: Strings.about_title
        onClicked: controls.open_about()

        // The tooltip area is the whole button: rest the pointer on it for 500 ms to see the
        // title; every movement before that starts the delay anew.
        Connections {
            target: info.touch
            function onPositionChanged() {
                if (controls.tooltip === null) delay.restart();
            }
            function onContainsMouseChanged() {
                if (info.touch.containsMouse) {
                    delay.restart();
                } else {
                    delay.stop();
                    controls.close_tooltip();
                }
            }
        }
        Timer {
            id: delay
            interval: 500
            onTriggered: controls.show_tooltip(info.touch.mapToItem(null, info.touch.mouseX, info.touch.mouseY))
        }
    }

    // The one tooltip popup this component may hold.
    property Item tooltip: null

    function close_tooltip() {
        if (tooltip !== null) {
            tooltip.destroy();
            tooltip = null;
        }
    }

    function show_tooltip(at) {
        close_tooltip();
        const window_item = controls.Window.window ? controls.Window.window.contentItem : null;
        if (window_item === null) return;
        tooltip = tooltip_component.createObject(window_item, {pointer: at});
    }

    Component.onDestruction: close_tooltip()

    Component {
        id: tooltip_component

        Rectangle {
            id: tip
            objectName: "tooltip"
            property point pointer
            readonly property Item area: parent
            x: Math.max(0, Math.min(pointer.x, area.width - width))
            y: Math.max(0, Math.min(pointer.y + Theme.space_s, area.height - height))
            z: 1000000
            width: tip_text.implicitWidth + 2 * Theme.tooltip_padding_x
            height: tip_text.implicitHeight + 2 * Theme.tooltip_padding_y
            color: Ui.Palette.tooltip_background
            border.width: 1
            border.color: Ui.Palette.tooltip_border
            radius: Theme.tooltip_radius
            Accessible.role: Accessible.ToolTip
            Accessible.name: tip_text.text

            Text {
                id: tip_text
                objectName: "tooltip_text"
                x: Theme.tooltip_padding_x
                y: Theme.tooltip_padding_y
                text: Strings.about_title
                textFormat: Text.PlainText
                color: Ui.Palette.foreground
                font.pixelSize: Theme.small_size
                Accessible.ignored: true
            }
        }
    }
}
