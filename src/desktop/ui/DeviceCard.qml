// One paired device: a header with the kind tile, the name over the detail line, the status chip
// and the remove button, and under it either the folder panel or the no-folder panel.
import QtQuick
import Holvane.Ui

Rectangle {
    id: card

    property string choose_label
    property string detail
    property bool folder_available
    property string folder_description
    property string folder_label
    property string folder_name
    property string folder_open_label
    property string folder_path
    property string folder_size
    property bool has_folder
    property string kind
    property string name
    property string remove_device_label
    // The row's `state`; Item already has a property of that name.
    property string device_state
    property string status

    signal choose_folder()
    signal open_folder()
    signal remove()

    // The chip's colours and picture come from one table row, picked by the first matching state.
    readonly property int chip_row: device_state === "receiving" ? 0
                                  : device_state === "paused" ? 1
                                  : device_state === "connected" ? 2 : 3
    readonly property color chip_background: [Theme.receiving_chip, Theme.warning_surface,
                                              Theme.connected_chip, Theme.quiet_surface][chip_row]
    readonly property color chip_foreground: [Theme.receiving_chip_text, Theme.warning,
                                              Theme.connected_chip_text, Theme.secondary_text][chip_row]
    readonly property string chip_icon: ["download", "pause-circle", "check-circle", "wifi-off"][chip_row]
    readonly property bool is_tablet: kind === "tablet"

    readonly property real header_width: width - 24
    readonly property real header_height: Math.max(48, name_line.height + detail_line.height)
    readonly property real chip_width: 44 + Math.ceil(status_text.implicitWidth)
    readonly property real action_width: chip_width + 4 + 48
    readonly property real panel_width: width - 32
    readonly property real panel_height: panel.item ? Math.max(64, panel.item.preferred_height) : 64
    readonly property real preferred_height: 12 + header_height + 12 + panel_height + 16
    // The header keeps the kind tile, the chip and the remove button whole; the text column may
    // shrink to an ellipsis.
    readonly property real minimum_width: 24 + Math.max(40 + 12 + Math.ceil(ellipsis.advanceWidth) + 12 + action_width,
                                                        (panel.item ? panel.item.minimum_width : 0) + 8)

    implicitHeight: preferred_height
    color: Theme.card
    radius: Theme.card_radius
    border.width: 1
    border.color: Theme.border
    Accessible.role: Accessible.ListItem
    Accessible.name: card.name
    Accessible.description: card.detail

    TextMetrics {
        id: ellipsis
        font.pixelSize: Theme.title_size
        font.weight: Font.Medium
        text: "\u2026"
    }

    Item {
        id: header
        objectName: "header_row"
        x: 16
        y: 12
        width: card.header_width
        height: card.header_height

        Rectangle {
            objectName: "kind_tile"
            y: Math.max(header.height - 40, 0) / 2
            width: 40
            height: 40
            radius: Theme.panel_radius
            color: Theme.quiet_surface

            Icon {
                objectName: "kind_icon"
                x: 9
                y: 9
                width: 22
                height: 22
                name: card.is_tablet ? "tablet" : "phone"
                tint: Theme.secondary_text
                Accessible.ignored: false
                Accessible.role: Accessible.Graphic
                Accessible.name: card.is_tablet ? Strings.tablet_label : Strings.phone_label
            }
        }

        Item {
            objectName: "text_column"
            x: 52
            width: Math.max(0, header.width - 52 - 12 - card.action_width)
            height: header.height

            Text {
                id: name_line
                objectName: "name_line"
                y: (parent.height - name_line.height - detail_line.height) / 2
                width: parent.width
                text: card.name
                textFormat: Text.PlainText
                // Set, not left to the toolkit, which would align a right-to-left name right.
                horizontalAlignment: Text.AlignLeft
                color: Theme.primary_text
                font.pixelSize: Theme.title_size
                font.weight: Font.Medium
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.ignored: true
            }
            Text {
                id: detail_line
                objectName: "detail_line"
                y: name_line.y + name_line.height
                width: parent.width
                text: card.detail
                textFormat: Text.PlainText
                color: Theme.secondary_text
                font.pixelSize: Theme.small_size
                elide: Text.ElideRight
                maximumLineCount: 1
                Accessible.ignored: true
            }
        }

        Item {
            objectName: "action_row"
            x: header.width - card.action_width
            y: Math.max(header.height - 48, 0) / 2
            width: card.action_width
            height: 48

            Rectangle {
                objectName: "status_chip"
                y: 8
                width: card.chip_width
                height: 32
                radius: Theme.row_radius
                color: card.chip_background
                Accessible.role: Accessible.StaticText
                Accessible.name: card.status

                Icon {
                    objectName: "chip_icon"
                    x: 8
                    y: 7
                    width: 18
                    height: 18
                    name: card.chip_icon
                    tint: card.chip_foreground
                }
                Text {
                    id: status_text
                    objectName: "status_text"
                    x: 32
                    width: Math.ceil(implicitWidth)
                    height: 32
                    verticalAlignment: Text.AlignVCenter
                    text: card.status
                    textFormat: Text.PlainText
                    color: card.chip_foreground
                    font.pixelSize: Theme.small_size
                    font.weight: Font.Medium
                    font.letterSpacing: Theme.caption_spacing
                    wrapMode: Text.NoWrap
                    clip: true
                    Accessible.ignored: true
                }
            }

            IconButton {
                objectName: "remove_button"
                x: card.chip_width + 4
                icon: "trash"
                label: card.remove_device_label
                onClicked: card.remove()
            }
        }
    }

    // A new panel each time `has_folder` changes, so no state of the old one survives.
    Loader {
        id: panel
        objectName: "panel_slot"
        x: 16
        y: 12 + card.header_height + 12
        width: card.panel_width
        height: card.panel_height
        sourceComponent: card.has_folder ? folder_panel : no_folder_panel
    }

    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
    // qmllint disable unqualified
    Component {
        id: folder_panel

        FolderPanel {
            folder_available: card.folder_available
            folder_description: card.folder_description
            folder_label: card.folder_label
            folder_name: card.folder_name
            folder_open_label: card.folder_open_label
            folder_path: card.folder_path
            folder_size: card.folder_size
            choose_label: card.choose_label
            onChoose_folder: card.choose_folder()
            onOpen_folder: card.open_folder()
        }
    }

    Component {
        id: no_folder_panel

        NoFolderPanel {
            choose_label: card.choose_label
            onChoose_folder: card.choose_folder()
        }
    }
}
