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
    // The panel's "Choose folder" while it shows one.
    readonly property Item choose_button: panel.item ? panel.item.choose_button : null

    readonly property real header_height: Math.max(Theme.touch_size, text_column.height)
    // Each panel counts at least 64 px tall.
    readonly property real panel_height: panel.item ? Math.max(64, panel.item.preferred_height) : 64
    readonly property real preferred_height: Theme.space_m + header_height + Theme.space_m + panel_height + Theme.space_l
    // The header keeps the kind tile, the chip and the remove button whole; the text column may
    // shrink to an ellipsis. The card's paddings are 16 left and 8 right, the panels' 8 more right.
    readonly property real minimum_width: Theme.space_l + Theme.space_s
                                          + Math.max(Theme.tile_size + Theme.space_m + Math.ceil(ellipsis.advanceWidth)
                                                     + Theme.space_m + action_row.width,
                                                     (panel.item ? panel.item.minimum_width : 0) + Theme.space_s)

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

    // The tile, the texts and the action row are centred on the header's height at the half pixel
    // an odd height gives; a RowLayout, or anchors centred on the header, would round it.
    Item {
        id: header
        objectName: "header_row"
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_l
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_s
        anchors.top: parent.top
        anchors.topMargin: Theme.space_m
        height: card.header_height

        Rectangle {
            id: kind_tile
            objectName: "kind_tile"
            y: (header.height - height) / 2
            width: Theme.tile_size
            height: Theme.tile_size
            radius: Theme.panel_radius
            color: Theme.quiet_surface

            Icon {
                objectName: "kind_icon"
                anchors.centerIn: parent
                width: Theme.icon_size
                height: Theme.icon_size
                name: card.is_tablet ? "tablet" : "phone"
                tint: Theme.secondary_text
                Accessible.ignored: false
                Accessible.role: Accessible.Graphic
                Accessible.name: card.is_tablet ? Strings.tablet_label : Strings.phone_label
            }
        }

        Column {
            id: text_column
            objectName: "text_column"
            anchors.left: kind_tile.right
            anchors.leftMargin: Theme.space_m
            anchors.right: action_row.left
            anchors.rightMargin: Theme.space_m
            y: (header.height - height) / 2

            Text {
                id: name_line
                objectName: "name_line"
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

        Row {
            id: action_row
            objectName: "action_row"
            anchors.right: parent.right
            y: (header.height - height) / 2
            height: Theme.touch_size
            spacing: Theme.space_xs

            Rectangle {
                objectName: "status_chip"
                anchors.verticalCenter: parent.verticalCenter
                // The text keeps its place and spacing even when empty.
                width: status_text.x + status_text.width + Theme.space_m
                height: Theme.chip_height
                radius: Theme.row_radius
                color: card.chip_background
                Accessible.role: Accessible.StaticText
                Accessible.name: card.status

                Icon {
                    id: chip_icon
                    objectName: "chip_icon"
                    anchors.left: parent.left
                    anchors.leftMargin: Theme.space_s
                    anchors.verticalCenter: parent.verticalCenter
                    width: Theme.small_icon_size
                    height: Theme.small_icon_size
                    name: card.chip_icon
                    tint: card.chip_foreground
                }
                Text {
                    id: status_text
                    objectName: "status_text"
                    anchors.left: chip_icon.right
                    anchors.leftMargin: Theme.chip_spacing
                    // Whole pixels, so the chip ends on one.
                    width: Math.ceil(implicitWidth)
                    height: parent.height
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
        anchors.left: parent.left
        anchors.leftMargin: Theme.space_l
        anchors.right: parent.right
        anchors.rightMargin: Theme.space_l
        anchors.top: header.bottom
        anchors.topMargin: Theme.space_m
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
