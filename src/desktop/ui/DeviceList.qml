// One card per row of `devices`, stacked 16 px apart; each card's actions leave with the id of the
// row it shows at that moment.
import QtQuick
import Holvane.Ui

Column {
    id: list

    property var devices

    signal ask_remove(string device_id)
    signal choose_folder(string device_id)
    signal open_folder(string device_id)

    property real minimum_width: 0

    // The card of row `index`, or null.
    function card(index) {
        return cards.itemAt(index);
    }

    // The row of `card`, or -1.
    function index_of(card) {
        for (let i = 0; i < cards.count; ++i) {
            if (cards.itemAt(i) === card) return i;
        }
        return -1;
    }

    function measure() {
        let widest = 0;
        for (let i = 0; i < cards.count; ++i) {
            const card = cards.itemAt(i);
            if (card) widest = Math.max(widest, card.minimum_width);
        }
        minimum_width = widest;
    }

    spacing: Theme.space_l
    // Ids of this file used inside its components below: qmllint 6.4 resolves them only under
    // "pragma ComponentBehavior: Bound", which Qt 6.4's Loader and Repeater cannot instantiate.
    // qmllint disable unqualified
    Repeater {
        id: cards
        model: list.devices
        onItemAdded: Qt.callLater(list.measure)
        onItemRemoved: Qt.callLater(list.measure)

        DeviceCard {
            required property string device_id
            required choose_label
            required detail
            required folder_available
            required folder_description
            required folder_label
            required folder_name
            required folder_open_label
            required folder_path
            required folder_size
            required has_folder
            required kind
            required name
            required remove_device_label
            required device_state
            required status
            objectName: "device_card"
            width: list.width
            height: preferred_height
            onMinimum_widthChanged: Qt.callLater(list.measure)
            onRemove: list.ask_remove(device_id)
            onChoose_folder: list.choose_folder(device_id)
            onOpen_folder: list.open_folder(device_id)
        }
    }
}
