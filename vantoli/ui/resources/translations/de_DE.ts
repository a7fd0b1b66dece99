<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>AboutForm</name>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Version: 0.0.1</source>
        <translation>Version: 0.0.1</translation>
    </message>
    <message>
        <source>Build: 2026-02-14</source>
        <translation>Build: 2026-02-14</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;An audiobook player.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Ein Hörbuch-Player.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;A unique feature: separate control of background music and narrator volume (for compatible books). VST2 plugins support.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Einzigartig: getrennte Lautstärke für Hintergrundmusik und Sprecher (bei geeigneten Büchern). Unterstützung für VST2-Plugins.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Links:</source>
        <translation>Links:</translation>
    </message>
    <message>
        <source>License:</source>
        <translation>Lizenz:</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://vantoli.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;Vantoli&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://audiobooks.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;audiobooks.example.org&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://codehost.example.org/vantoli&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;CodeHost/vantoli&lt;/span&gt;&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://vantoli.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;Vantoli&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://audiobooks.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;audiobooks.example.org&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://codehost.example.org/vantoli&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;CodeHost/vantoli&lt;/span&gt;&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Author:</source>
        <translation>Autor:</translation>
    </message>
    <message>
        <source>The Vantoli developers</source>
        <translation>Die Vantoli-Entwickler</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Huge thanks to the Dunvik team and community for the ideas, feedback, and support. And a special thank-you to Alex Example for helping with the design, testing, and always being there to support the project.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Ein großes Dankeschön an das Dunvik-Team und die Community für Ideen, Rückmeldungen und Unterstützung. Und ein besonderer Dank an Alex Example für die Hilfe bei Design und Tests und dafür, das Projekt immer zu unterstützen.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Copied to clipboard</source>
        <translation>In die Zwischenablage kopiert</translation>
    </message>
    <message>
        <source>See the license file that came with this copy</source>
        <translation>Siehe die Lizenzdatei, die dieser Kopie beiliegt</translation>
    </message>
    <message>
        <source>Support the project</source>
        <translation>Das Projekt unterstützen</translation>
    </message>
    <message>
        <source>If you like the player and would like to support its development or help its author, you can do so through the details below.</source>
        <translation>Wenn Ihnen der Player gefällt und Sie seine Entwicklung unterstützen oder dem Autor helfen möchten, können Sie das über die unten stehenden Angaben tun.</translation>
    </message>
    <message>
        <source>A nickname or any other note you leave with a donation will be shown in the player with personal thanks.

Thank you!</source>
        <translation>Einen Spitznamen oder eine andere Notiz, die Sie mit Ihrer Spende hinterlassen, zeigt der Player mit einem persönlichen Dank.

Vielen Dank!</translation>
    </message>
</context>
<context>
    <name>AboutWindow</name>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
</context>
<context>
    <name>AddNotice</name>
    <message>
        <source>Not added</source>
        <translation>Nicht hinzugefügt</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>This could not be opened and was not added:</source>
        <translation>Dies ließ sich nicht öffnen und wurde nicht hinzugefügt:</translation>
    </message>
    <message>
        <source>These could not be opened and were not added:</source>
        <translation>Diese ließen sich nicht öffnen und wurden nicht hinzugefügt:</translation>
    </message>
    <message numerus="yes">
        <source>and %n more</source>
        <translation>
            <numerusform>und %n weiteres</numerusform>
            <numerusform>und %n weitere</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 (its name cannot be read in this system&apos;s file names)</source>
        <translation>%1 (der Name ist in den Dateinamen dieses Systems nicht lesbar)</translation>
    </message>
</context>
<context>
    <name>BaseSubWindow</name>
    <message>
        <source>TITLE</source>
        <translation>TITEL</translation>
    </message>
</context>
<context>
    <name>BookLibraryViewAdapter</name>
    <message>
        <source>Select folder to save book (it will be created a new folder &apos;Author - Book&apos;)</source>
        <translation>Ordner zum Speichern des Buches wählen (darin wird ein neuer Ordner „Autor - Buch“ angelegt)</translation>
    </message>
</context>
<context>
    <name>BookLibraryWindow</name>
    <message>
        <source>Search…</source>
        <translation>Suchen…</translation>
    </message>
    <message>
        <source>Add to current playlist</source>
        <translation>Zur aktuellen Playlist hinzufügen</translation>
    </message>
    <message>
        <source>Add to new playlist</source>
        <translation>Zu neuer Playlist hinzufügen</translation>
    </message>
    <message>
        <source>Download to new playlist</source>
        <translation>In neue Playlist herunterladen</translation>
    </message>
    <message>
        <source>Close on add</source>
        <translation>Nach dem Hinzufügen schließen</translation>
    </message>
</context>
<context>
    <name>BookWindow</name>
    <message>
        <source>Downloading...</source>
        <translation>Wird heruntergeladen...</translation>
    </message>
    <message>
        <source>Cancelling...</source>
        <translation>Wird abgebrochen...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Download fehlgeschlagen</translation>
    </message>
    <message>
        <source>Author</source>
        <translation>Autor</translation>
    </message>
    <message>
        <source>Genres</source>
        <translation>Genres</translation>
    </message>
    <message>
        <source>Chapters</source>
        <translation>Kapitel</translation>
    </message>
    <message>
        <source>Reader</source>
        <translation>Sprecher</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Dauer</translation>
    </message>
    <message>
        <source>Annotation</source>
        <translation>Klappentext</translation>
    </message>
    <message>
        <source>Cover artist</source>
        <translation>Covergestaltung</translation>
    </message>
    <message>
        <source>Sound</source>
        <translation>Ton</translation>
    </message>
    <message>
        <source>Page</source>
        <translation>Seite</translation>
    </message>
    <message>
        <source>Group by authors</source>
        <translation>Nach Autoren</translation>
    </message>
    <message>
        <source>Group by genres</source>
        <translation>Nach Genres</translation>
    </message>
    <message>
        <source>(unknown)</source>
        <translation>(unbekannt)</translation>
    </message>
    <message>
        <source>(no genre)</source>
        <translation>(kein Genre)</translation>
    </message>
    <message>
        <source>Not provided</source>
        <translation>Nicht angegeben</translation>
    </message>
    <message>
        <source>No book selected</source>
        <translation>Kein Buch ausgewählt</translation>
    </message>
    <message>
        <source>The catalogue file is larger than %1 MiB and was not read.</source>
        <translation>Die Katalogdatei ist größer als %1 MiB und wurde nicht gelesen.</translation>
    </message>
    <message>
        <source>The downloaded catalogue is larger than %1 MiB; the library keeps the catalogue it had.</source>
        <translation>Der heruntergeladene Katalog ist größer als %1 MiB; die Bibliothek behält ihren bisherigen Katalog.</translation>
    </message>
    <message>
        <source>The catalogue file is nested more than %1 levels deep and was not read.</source>
        <translation>Die Katalogdatei ist tiefer als %1 Ebenen verschachtelt und wurde nicht gelesen.</translation>
    </message>
    <message>
        <source>The downloaded catalogue is nested more than %1 levels deep; the library keeps the catalogue it had.</source>
        <translation>Der heruntergeladene Katalog ist tiefer als %1 Ebenen verschachtelt; die Bibliothek behält ihren bisherigen Katalog.</translation>
    </message>
    <message>
        <source>The catalogue download sent nothing for %1 s; the library keeps the catalogue it had.</source>
        <translation>Der Katalog-Download hat %1 s lang nichts gesendet; die Bibliothek behält ihren bisherigen Katalog.</translation>
    </message>
    <message>
        <source>A book catalogue was refused.</source>
        <translation>Ein Buchkatalog wurde abgelehnt.</translation>
    </message>
</context>
<context>
    <name>BookmarksWidget</name>
    <message>
        <source>Today</source>
        <translation>Heute</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>Gestern</translation>
    </message>
    <message numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>vor %n Tag</numerusform>
            <numerusform>vor %n Tagen</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CoordinatorService</name>
    <message>
        <source>Track not found</source>
        <translation>Titel nicht gefunden</translation>
    </message>
    <message>
        <source>Track resolution timeout</source>
        <translation>Titel nicht rechtzeitig gefunden</translation>
    </message>
    <message>
        <source>Bookmark resolution timeout</source>
        <translation>Lesezeichen nicht rechtzeitig gefunden</translation>
    </message>
    <message>
        <source>Bookmark has no playlist/track</source>
        <translation>Lesezeichen ohne Wiedergabeliste oder Titel</translation>
    </message>
</context>
<context>
    <name>CoverMenuItem</name>
    <message>
        <source>COVER</source>
        <translation>TITELBILD</translation>
    </message>
    <message>
        <source>default cover when metadata is missing</source>
        <translation>Standardbild, wenn die Datei keines hat</translation>
    </message>
    <message>
        <source>Choose cover from disk…</source>
        <translation>Titelbild von der Festplatte wählen…</translation>
    </message>
</context>
<context>
    <name>DialogPage</name>
    <message>
        <source>Type name…</source>
        <translation>Namen eingeben…</translation>
    </message>
    <message>
        <source>CENCEL</source>
        <translation>ABBRECHEN</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>CANCEL</source>
        <translation>ABBRECHEN</translation>
    </message>
    <message>
        <source>CHOOSE</source>
        <translation>AUSWÄHLEN</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>Formular</translation>
    </message>
</context>
<context>
    <name>EqualizerDefaultWindow</name>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Default equalizer is missing.</source>
        <translation>Der Standard-Equalizer fehlt.</translation>
    </message>
    <message>
        <source>Download the free VST2 equalizer %1 from its maker&apos;s web site?</source>
        <translation>Den kostenlosen VST2-Equalizer %1 von der Website seines Herstellers herunterladen?</translation>
    </message>
    <message>
        <source>You can also choose a VST2 plugin of your own.</source>
        <translation>Sie können auch ein eigenes VST2-Plugin wählen.</translation>
    </message>
    <message>
        <source>Equalizer not found</source>
        <translation>Equalizer nicht gefunden</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Herunterladen</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Choose plugin</source>
        <translation>Plugin wählen</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Wird heruntergeladen...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Download fehlgeschlagen</translation>
    </message>
    <message>
        <source>Choose default equalizer</source>
        <translation>Standard-Equalizer wählen</translation>
    </message>
    <message>
        <source>VST plugin (*.so);;All files (*)</source>
        <translation>VST-Plugin (*.so);;Alle Dateien (*)</translation>
    </message>
</context>
<context>
    <name>HostlingsWindow</name>
    <message>
        <source>VST2 CHAIN</source>
        <translation>VST2-KETTE</translation>
    </message>
    <message>
        <source>INSTALLED PLUGINS:</source>
        <translation>INSTALLIERTE PLUGINS:</translation>
    </message>
    <message>
        <source>CHAIN PLUGINS:</source>
        <translation>PLUGINS DER KETTE:</translation>
    </message>
    <message>
        <source>NAME</source>
        <translation>NAME</translation>
    </message>
    <message>
        <source>RESCAN</source>
        <translation>SCANNEN</translation>
    </message>
    <message>
        <source>Open plugin from disk</source>
        <translation>Plugin vom Datenträger öffnen</translation>
    </message>
    <message>
        <source>Remove selected plugin</source>
        <translation>Ausgewähltes Plugin entfernen</translation>
    </message>
    <message>
        <source>move up selected plugin</source>
        <translation>ausgewähltes Plugin nach oben</translation>
    </message>
    <message>
        <source>move down selected plugin</source>
        <translation>ausgewähltes Plugin nach unten</translation>
    </message>
    <message>
        <source>Clear plugin chain</source>
        <translation>Plugin-Kette leeren</translation>
    </message>
</context>
<context>
    <name>InternetCacheSettings</name>
    <message>
        <source>Internet cache settings</source>
        <translation>Einstellungen des Internet-Caches</translation>
    </message>
    <message>
        <source>Maximum total size:</source>
        <translation>Maximale Gesamtgröße:</translation>
    </message>
    <message>
        <source>days</source>
        <translation>Tage</translation>
    </message>
    <message>
        <source>Delete if unused for:</source>
        <translation>Löschen, wenn unbenutzt seit:</translation>
    </message>
    <message>
        <source>Currently cached:</source>
        <translation>Derzeit im Cache:</translation>
    </message>
    <message>
        <source>Clear all audio cache</source>
        <translation>Gesamten Audio-Cache leeren</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Speichern</translation>
    </message>
    <message>
        <source>Clear audio cache</source>
        <translation>Audio-Cache leeren</translation>
    </message>
    <message>
        <source>Delete all cached audio data? A file that is currently in use may remain until playback stops.</source>
        <translation>Alle zwischengespeicherten Audiodaten löschen? Eine gerade verwendete Datei kann bis zum Ende der Wiedergabe bleiben.</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Leeren</translation>
    </message>
    <message>
        <source>GB</source>
        <translation>GB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
</context>
<context>
    <name>MAIN</name>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Open FX window</source>
        <translation>Effektfenster öffnen</translation>
    </message>
    <message>
        <source>Select audiodevice</source>
        <translation>Audiogerät wählen</translation>
    </message>
    <message>
        <source>Minimize window</source>
        <translation>Fenster minimieren</translation>
    </message>
    <message>
        <source>Maximize window</source>
        <translation>Fenster maximieren</translation>
    </message>
    <message>
        <source>Close window</source>
        <translation>Fenster schließen</translation>
    </message>
    <message>
        <source>playing track info</source>
        <translation>Angaben zum laufenden Titel</translation>
    </message>
    <message>
        <source>Vantoli, the audiobook player written by the Vantoli developers</source>
        <translation>Vantoli, der Hörbuchspieler der Vantoli-Entwickler</translation>
    </message>
    <message>
        <source>Track info</source>
        <translation>Titelangaben</translation>
    </message>
    <message>
        <source>Play previously track</source>
        <translation>Vorherigen Titel abspielen</translation>
    </message>
    <message>
        <source>Stop playing and reset position</source>
        <translation>Anhalten und Position zurücksetzen</translation>
    </message>
    <message>
        <source>Play from start of track</source>
        <translation>Titel von Anfang an abspielen</translation>
    </message>
    <message>
        <source>Pause / Resume</source>
        <translation>Pause / Fortsetzen</translation>
    </message>
    <message>
        <source>Play next track</source>
        <translation>Nächsten Titel abspielen</translation>
    </message>
    <message>
        <source>Main volume</source>
        <translation>Hauptlautstärke</translation>
    </message>
    <message>
        <source>Main volume slider</source>
        <translation>Regler der Hauptlautstärke</translation>
    </message>
    <message>
        <source>Backsound volume</source>
        <translation>Lautstärke des hinteren Paars</translation>
    </message>
    <message>
        <source>Backsound volume slider</source>
        <translation>Regler der Lautstärke des hinteren Paars</translation>
    </message>
    <message>
        <source>Play order</source>
        <translation>Wiedergabereihenfolge</translation>
    </message>
    <message>
        <source>Play state on end playlist</source>
        <translation>Verhalten am Ende der Wiedergabeliste</translation>
    </message>
    <message>
        <source>Open EQ</source>
        <translation>Equalizer öffnen</translation>
    </message>
    <message>
        <source>EQ</source>
        <translation>Equalizer</translation>
    </message>
    <message>
        <source>Album/Track image</source>
        <translation>Album-/Titelbild</translation>
    </message>
    <message>
        <source>Add bookmark from current track position</source>
        <translation>Lesezeichen an der aktuellen Position setzen</translation>
    </message>
    <message>
        <source>Clear bookmarks</source>
        <translation>Lesezeichen leeren</translation>
    </message>
    <message>
        <source>Search in bookmarks</source>
        <translation>In Lesezeichen suchen</translation>
    </message>
    <message>
        <source>Search...</source>
        <translation>Suchen...</translation>
    </message>
    <message>
        <source>Add files to playlist</source>
        <translation>Dateien zur Wiedergabeliste hinzufügen</translation>
    </message>
    <message>
        <source>Clear all in playlist</source>
        <translation>Wiedergabeliste ganz leeren</translation>
    </message>
    <message>
        <source>Clear playlist files</source>
        <translation>Dateien aus der Wiedergabeliste entfernen</translation>
    </message>
    <message>
        <source>Playlists operations</source>
        <translation>Aktionen für Wiedergabelisten</translation>
    </message>
    <message>
        <source>Sorting tracks mode</source>
        <translation>Sortierung der Titel</translation>
    </message>
    <message>
        <source>Search in playlist</source>
        <translation>In der Wiedergabeliste suchen</translation>
    </message>
</context>
<context>
    <name>MainMenuButtonMenu</name>
    <message>
        <source>Default</source>
        <translation>Standard</translation>
    </message>
    <message>
        <source>Light theme</source>
        <translation>Helles Design</translation>
    </message>
    <message>
        <source>Dark theme</source>
        <translation>Dunkles Design</translation>
    </message>
    <message>
        <source>Custom theme</source>
        <translation>Eigenes Design</translation>
    </message>
    <message>
        <source>Русский</source>
        <translation>Русский (Russisch)</translation>
    </message>
    <message>
        <source>Українська</source>
        <translation>Українська (Ukrainisch)</translation>
    </message>
    <message>
        <source>Deutsch</source>
        <translation>Deutsch</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English (Englisch)</translation>
    </message>
    <message>
        <source>Web interface</source>
        <translation>Weboberfläche</translation>
    </message>
    <message>
        <source>VST Plugins</source>
        <translation>VST-Plug-ins</translation>
    </message>
    <message>
        <source>Internet cache settings</source>
        <translation>Einstellungen des Internet-Caches</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Nach Updates suchen</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Über</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>MENU</source>
        <translation>MENÜ</translation>
    </message>
    <message>
        <source>styles / languages / about</source>
        <translation>Designs / Sprachen / Über</translation>
    </message>
    <message>
        <source>Styles</source>
        <translation>Designs</translation>
    </message>
    <message>
        <source>Languages</source>
        <translation>Sprachen</translation>
    </message>
    <message>
        <source>Failed to start Web UI: {err}</source>
        <translation>Weboberfläche konnte nicht gestartet werden: {err}</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Neustart</translation>
    </message>
    <message>
        <source>The program could not be restarted. The new language applies at the next start.</source>
        <translation>Das Programm konnte nicht neu gestartet werden. Die neue Sprache gilt ab dem nächsten Start.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>%1 is a folder, not a style sheet</source>
        <translation>%1 ist ein Ordner, kein Stylesheet</translation>
    </message>
    <message>
        <source>%1 is not UTF-8 text</source>
        <translation>%1 ist kein UTF-8-Text</translation>
    </message>
    <message>
        <source>Open custom style</source>
        <translation>Eigenen Stil öffnen</translation>
    </message>
    <message>
        <source>Style error</source>
        <translation>Stilfehler</translation>
    </message>
    <message>
        <source>Unknow</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source>%1 is not a regular file, so it is not read as a style sheet</source>
        <translation>%1 ist keine reguläre Datei und wird daher nicht als Stylesheet gelesen</translation>
    </message>
    <message>
        <source>%1 is larger than %2 MiB, the most a style sheet may be, so it is not read</source>
        <translation>%1 ist größer als %2 MiB, die Höchstgröße eines Stylesheets, und wird daher nicht gelesen</translation>
    </message>
</context>
<context>
    <name>MainWindowMenu</name>
    <message>
        <source>RESCAN</source>
        <translation>NEU SUCHEN</translation>
    </message>
    <message>
        <source>AUDIO DEVICES</source>
        <translation>AUDIOGERÄTE</translation>
    </message>
    <message>
        <source>select device to play</source>
        <translation>Wiedergabegerät wählen</translation>
    </message>
    <message>
        <source>BACKENDS</source>
        <translation>BACKENDS</translation>
    </message>
    <message>
        <source>select audio-backend for decoding and play</source>
        <translation>Audio-Backend für Dekodierung und Wiedergabe wählen</translation>
    </message>
    <message>
        <source>PLAY BEHAVIOR</source>
        <translation>WIEDERGABEVERHALTEN</translation>
    </message>
    <message>
        <source>Playlist end - Stop</source>
        <translation>Ende der Liste - Stopp</translation>
    </message>
    <message>
        <source>Playlist end - Next playlist</source>
        <translation>Ende der Liste - nächste Liste</translation>
    </message>
    <message>
        <source>Playlist end - Repeat playlist</source>
        <translation>Ende der Liste - Liste wiederholen</translation>
    </message>
    <message>
        <source>Repeat current track</source>
        <translation>Aktuellen Titel wiederholen</translation>
    </message>
    <message>
        <source>PLAY ORDER</source>
        <translation>WIEDERGABEREIHENFOLGE</translation>
    </message>
    <message>
        <source>Sequential</source>
        <translation>Der Reihe nach</translation>
    </message>
    <message>
        <source>Shuffle</source>
        <translation>Zufällig</translation>
    </message>
    <message>
        <source>ADD SOURSE</source>
        <translation>QUELLE HINZUFÜGEN</translation>
    </message>
    <message>
        <source>select files, folder or URL</source>
        <translation>Dateien, Ordner oder URL wählen</translation>
    </message>
    <message>
        <source>Add Files</source>
        <translation>Dateien hinzufügen</translation>
    </message>
    <message>
        <source>Add Folder</source>
        <translation>Ordner hinzufügen</translation>
    </message>
    <message>
        <source>Add URL/Radio</source>
        <translation>URL/Radio hinzufügen</translation>
    </message>
    <message>
        <source>Online Dunvik Book Library</source>
        <translation>Dunvik Online-Buchbibliothek</translation>
    </message>
    <message>
        <source>REMOVE</source>
        <translation>ENTFERNEN</translation>
    </message>
    <message>
        <source>clear/select/unselect</source>
        <translation>leeren/ausgewählte/nicht ausgewählte</translation>
    </message>
    <message>
        <source>Clear Playlist</source>
        <translation>Liste leeren</translation>
    </message>
    <message>
        <source>Remove Selected</source>
        <translation>Ausgewählte entfernen</translation>
    </message>
    <message>
        <source>Remove Unselected</source>
        <translation>Nicht ausgewählte entfernen</translation>
    </message>
    <message>
        <source>PLAYLIST&apos;S</source>
        <translation>WIEDERGABELISTEN</translation>
    </message>
    <message>
        <source>add/remove/clear/export/import</source>
        <translation>hinzufügen/entfernen/leeren/exportieren/importieren</translation>
    </message>
    <message>
        <source>Create New Playlist</source>
        <translation>Neue Wiedergabeliste anlegen</translation>
    </message>
    <message>
        <source>Open Playlist</source>
        <translation>Wiedergabeliste öffnen</translation>
    </message>
    <message>
        <source>Save Playlist</source>
        <translation>Wiedergabeliste speichern</translation>
    </message>
    <message>
        <source>Close Playlist</source>
        <translation>Wiedergabeliste schließen</translation>
    </message>
    <message>
        <source>Close Playlist&apos;s to the right</source>
        <translation>Listen rechts davon schließen</translation>
    </message>
    <message>
        <source>Close All Playlist&apos;s</source>
        <translation>Alle Listen schließen</translation>
    </message>
    <message>
        <source>Import Playlist&apos;s</source>
        <translation>Listen importieren</translation>
    </message>
    <message>
        <source>Export All Playlist&apos;s</source>
        <translation>Alle Listen exportieren</translation>
    </message>
    <message>
        <source>SORT TRACKS</source>
        <translation>TITEL SORTIEREN</translation>
    </message>
    <message>
        <source>sort mode for active playlist</source>
        <translation>Sortierung der aktiven Liste</translation>
    </message>
    <message>
        <source>Manual</source>
        <translation>Manuell</translation>
    </message>
    <message>
        <source>By Track Number</source>
        <translation>Nach Titelnummer</translation>
    </message>
    <message>
        <source>By Artist</source>
        <translation>Nach Interpret</translation>
    </message>
    <message>
        <source>By Title</source>
        <translation>Nach Titel</translation>
    </message>
    <message>
        <source>By Name</source>
        <translation>Nach Name</translation>
    </message>
    <message>
        <source>By Folder + Name</source>
        <translation>Nach Ordner + Name</translation>
    </message>
    <message>
        <source>Play  (Enter)</source>
        <translation>Abspielen  (Eingabe)</translation>
    </message>
    <message>
        <source>Open file source folder</source>
        <translation>Ordner der Datei öffnen</translation>
    </message>
    <message>
        <source>Add to bookmark</source>
        <translation>Zu Lesezeichen hinzufügen</translation>
    </message>
    <message>
        <source>Clear Internet Cache for Playlist</source>
        <translation>Internet-Cache der Liste leeren</translation>
    </message>
    <message>
        <source>Sort</source>
        <translation>Sortieren</translation>
    </message>
    <message>
        <source>Rename Playlist</source>
        <translation>Wiedergabeliste umbenennen</translation>
    </message>
    <message>
        <source>Clear playlist cache</source>
        <translation>Cache der Liste leeren</translation>
    </message>
    <message>
        <source>Delete cached audio for every online chapter in this playlist?</source>
        <translation>Zwischengespeichertes Audio aller Online-Kapitel dieser Liste löschen?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Leeren</translation>
    </message>
    <message numerus="yes">
        <source>Playlist cache cleared: %n files, {size:.1f} MB</source>
        <translation>
            <numerusform>Cache der Liste geleert: %n Datei, {size:.1f} MB</numerusform>
            <numerusform>Cache der Liste geleert: %n Dateien, {size:.1f} MB</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MiniPlayerWindow</name>
    <message>
        <source>Play</source>
        <translation>Abspielen</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>Hide mini player</source>
        <translation>Mini-Player ausblenden</translation>
    </message>
    <message>
        <source>Show main window</source>
        <translation>Hauptfenster anzeigen</translation>
    </message>
    <message>
        <source>Close player</source>
        <translation>Player beenden</translation>
    </message>
</context>
<context>
    <name>MultiPlaylistsWidget</name>
    <message numerus="yes">
        <source>%n tracks</source>
        <translation>
            <numerusform>%n Titel</numerusform>
            <numerusform>%n Titel</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MyContext</name>
    <message>
        <source>LAST PLAYING</source>
        <translation>ZULETZT GEHÖRT</translation>
    </message>
    <message>
        <source>Widget</source>
        <translation>Widget</translation>
    </message>
    <message>
        <source>objectName</source>
        <translation>Objektname</translation>
    </message>
    <message>
        <source>It is a folder, not a file.</source>
        <translation>Das ist ein Ordner, keine Datei.</translation>
    </message>
    <message>
        <source>It is not UTF-8 text.</source>
        <translation>Das ist kein UTF-8-Text.</translation>
    </message>
    <message>
        <source>Qt Style Editor + Preview + Inspector</source>
        <translation>Qt-Stileditor + Vorschau + Inspektor</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Anwenden</translation>
    </message>
    <message>
        <source>Open default</source>
        <translation>Standard öffnen</translation>
    </message>
    <message>
        <source>Open...</source>
        <translation>Öffnen...</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Speichern</translation>
    </message>
    <message>
        <source>Save as...</source>
        <translation>Speichern unter...</translation>
    </message>
    <message>
        <source>Preview:</source>
        <translation>Vorschau:</translation>
    </message>
    <message>
        <source>Insert selector</source>
        <translation>Selektor einfügen</translation>
    </message>
    <message>
        <source>Insert scoped selector for the selected widget</source>
        <translation>Bereichsselektor für das gewählte Widget einfügen</translation>
    </message>
    <message>
        <source>Widget tree</source>
        <translation>Widget-Baum</translation>
    </message>
    <message>
        <source>Selection info / selector</source>
        <translation>Auswahl-Info / Selektor</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>Standard</translation>
    </message>
    <message>
        <source>Qt Style Editor</source>
        <translation>Qt-Stileditor</translation>
    </message>
    <message>
        <source>Unsaved changes</source>
        <translation>Ungespeicherte Änderungen</translation>
    </message>
    <message>
        <source>The default style has unsaved changes.
The default file must not be overwritten.

Do you want to save changes to a user file?</source>
        <translation>Der Standardstil hat ungespeicherte Änderungen.
Die Standarddatei darf nicht überschrieben werden.

Möchten Sie die Änderungen in einer eigenen Datei speichern?</translation>
    </message>
    <message>
        <source>Do you want to save your changes?</source>
        <translation>Möchten Sie Ihre Änderungen speichern?</translation>
    </message>
    <message>
        <source>Don&apos;t save</source>
        <translation>Nicht speichern</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>The style file could not be opened:
%1

%2</source>
        <translation>Die Stildatei konnte nicht geöffnet werden:
%1

%2</translation>
    </message>
    <message>
        <source>Open error</source>
        <translation>Fehler beim Öffnen</translation>
    </message>
    <message>
        <source>Open style</source>
        <translation>Stil öffnen</translation>
    </message>
    <message>
        <source>QSS/CSS (*.qss *.css);;All files (*)</source>
        <translation>QSS/CSS (*.qss *.css);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Save error</source>
        <translation>Fehler beim Speichern</translation>
    </message>
    <message>
        <source>Save style as...</source>
        <translation>Stil speichern unter...</translation>
    </message>
    <message>
        <source>QSS (*.qss);;CSS (*.css);;All files (*)</source>
        <translation>QSS (*.qss);;CSS (*.css);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>It is not a regular file, so it is not read.</source>
        <translation>Das ist keine reguläre Datei, daher wird sie nicht gelesen.</translation>
    </message>
    <message>
        <source>It is larger than %1 MiB, the most a style sheet may be, so it is not read.</source>
        <translation>Die Datei ist größer als %1 MiB, die Höchstgröße eines Stylesheets, und wird daher nicht gelesen.</translation>
    </message>
</context>
<context>
    <name>PeekContextMenu</name>
    <message>
        <source>Slow</source>
        <translation>Langsam</translation>
    </message>
    <message>
        <source>Medium</source>
        <translation>Mittel</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>Schnell</translation>
    </message>
    <message>
        <source>Integral</source>
        <translation>Gesamt</translation>
    </message>
    <message>
        <source>Short</source>
        <translation>Kurz</translation>
    </message>
    <message>
        <source>Momentary</source>
        <translation>Momentan</translation>
    </message>
    <message>
        <source>Indicator height</source>
        <translation>Anzeigehöhe</translation>
    </message>
    <message>
        <source>Scale</source>
        <translation>Skala</translation>
    </message>
    <message>
        <source>RMS window</source>
        <translation>RMS-Fenster</translation>
    </message>
    <message>
        <source>RMS response (Attack/Release)</source>
        <translation>RMS-Ansprechverhalten (Anstieg/Abfall)</translation>
    </message>
    <message>
        <source>PEAK response (Attack/Release)</source>
        <translation>Spitzen-Ansprechverhalten (Anstieg/Abfall)</translation>
    </message>
    <message>
        <source>SIGNAL METER SETTINGS</source>
        <translation>EINSTELLUNGEN DER PEGELANZEIGE</translation>
    </message>
    <message>
        <source>signal meter size/scale/response</source>
        <translation>Größe/Skala/Ansprechverhalten der Anzeige</translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation>Aktiviert</translation>
    </message>
</context>
<context>
    <name>PlaylistContextMenu</name>
    <message>
        <source>TRACK ACTIONS</source>
        <translation>TITELAKTIONEN</translation>
    </message>
    <message>
        <source>track manipulations</source>
        <translation>Titel bearbeiten</translation>
    </message>
    <message>
        <source>Rescan all tag metadata</source>
        <translation>Alle Tag-Metadaten neu einlesen</translation>
    </message>
</context>
<context>
    <name>PlaylistsViewAdapter</name>
    <message>
        <source>Add media / playlist files</source>
        <translation>Mediendateien / Wiedergabelisten hinzufügen</translation>
    </message>
    <message>
        <source>Add folder</source>
        <translation>Ordner hinzufügen</translation>
    </message>
    <message>
        <source>Add URL or Radio Station</source>
        <translation>URL oder Radiosender hinzufügen</translation>
    </message>
    <message>
        <source>Open playlist</source>
        <translation>Wiedergabeliste öffnen</translation>
    </message>
    <message>
        <source>Import &apos;%1&apos; failed - %2</source>
        <translation>Import von „%1“ fehlgeschlagen - %2</translation>
    </message>
    <message>
        <source>Import all playlists</source>
        <translation>Alle Wiedergabelisten importieren</translation>
    </message>
    <message>
        <source>it is a folder</source>
        <translation>es ist ein Ordner</translation>
    </message>
    <message>
        <source>the file is larger than 512 MiB</source>
        <translation>die Datei ist größer als 512 MiB</translation>
    </message>
    <message>
        <source>Export playlist</source>
        <translation>Wiedergabeliste exportieren</translation>
    </message>
    <message>
        <source>Export all playlists</source>
        <translation>Alle Wiedergabelisten exportieren</translation>
    </message>
    <message>
        <source>Export failed</source>
        <translation>Export fehlgeschlagen</translation>
    </message>
    <message>
        <source>Failed to write: </source>
        <translation>Schreiben fehlgeschlagen: </translation>
    </message>
</context>
<context>
    <name>PlaylistsWidget</name>
    <message>
        <source>Rename Playlist</source>
        <translation>Wiedergabeliste umbenennen</translation>
    </message>
</context>
<context>
    <name>RestartLanguageDialog</name>
    <message>
        <source>Restart</source>
        <translation>Neustart</translation>
    </message>
    <message>
        <source>Language changes will take effect after restarting the application.

Restart now?</source>
        <translation>Die Sprachänderung wird nach einem Neustart der Anwendung wirksam.

Jetzt neu starten?</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Später</translation>
    </message>
</context>
<context>
    <name>StateNotice</name>
    <message>
        <source>Saved state</source>
        <translation>Gespeicherter Zustand</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read. The damaged file was moved to %1, and the player starts afresh.</source>
        <translation>Die gespeicherten Playlists, Lesezeichen und Einstellungen konnten nicht gelesen werden. Die beschädigte Datei wurde nach %1 verschoben, und der Player beginnt neu.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read. A copy of them was kept in %1; the bookmarks and the place you stop at are saved as usual from now on.</source>
        <translation>Die gespeicherten Lesezeichen konnten nicht gelesen werden. Eine Kopie davon liegt in %1; Lesezeichen und die Stelle, an der Sie aufhören, werden ab jetzt wie gewohnt gespeichert.</translation>
    </message>
    <message>
        <source>The saved playlists could not be read. A copy of them was kept in %1; the playlists are saved as usual from now on.</source>
        <translation>Die gespeicherten Playlists konnten nicht gelesen werden. Eine Kopie davon liegt in %1; die Playlists werden ab jetzt wie gewohnt gespeichert.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read. A copy of it was kept in %1.</source>
        <translation>Ein Teil des gespeicherten Zustands konnte nicht gelesen werden. Eine Kopie davon liegt in %1.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read. The damaged file was moved to %1, and the state of the save before it was restored.</source>
        <translation>Die gespeicherten Playlists, Lesezeichen und Einstellungen konnten nicht gelesen werden. Die beschädigte Datei wurde nach %1 verschoben, und der Stand der vorigen Speicherung wurde wiederhergestellt.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings was found damaged. It was moved to %1, and the player&apos;s present state was saved in its place.</source>
        <translation>Die Datei der gespeicherten Playlists, Lesezeichen und Einstellungen war beschädigt. Sie wurde nach %1 verschoben, und der aktuelle Zustand des Players wurde an ihrer Stelle gespeichert.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: a folder stands where their file %1 belongs. Move the folder away to have them saved again.</source>
        <translation>Playlists, Lesezeichen und Einstellungen werden nicht gespeichert: Wo ihre Datei %1 hingehört, liegt ein Ordner. Verschieben Sie den Ordner, damit sie wieder gespeichert werden.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: a file stands where the folder %1 belongs.</source>
        <translation>Playlists, Lesezeichen und Einstellungen werden nicht gespeichert: Wo der Ordner %1 hingehört, liegt eine Datei.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: the player may not read or write %1.</source>
        <translation>Playlists, Lesezeichen und Einstellungen werden nicht gespeichert: Der Player darf %1 nicht lesen oder schreiben.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: the folder %1 is on a read-only disk.</source>
        <translation>Playlists, Lesezeichen und Einstellungen werden nicht gespeichert: Der Ordner %1 liegt auf einem schreibgeschützten Datenträger.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: their file %1 cannot be read or replaced (%2).</source>
        <translation>Playlists, Lesezeichen und Einstellungen werden nicht gespeichert: Die Datei %1 kann weder gelesen noch ersetzt werden (%2).</translation>
    </message>
    <message>
        <source>The saved place to resume listening from could not be read and was left out.</source>
        <translation>Die gespeicherte Stelle, an der das Hören weitergeht, konnte nicht gelesen werden und wurde ausgelassen.</translation>
    </message>
    <message>
        <source>The saved playback settings could not be read; the player uses its default settings.</source>
        <translation>Die gespeicherten Wiedergabeeinstellungen konnten nicht gelesen werden; der Player verwendet seine Standardeinstellungen.</translation>
    </message>
    <message>
        <source>The saved effects chain could not be read and was left out.</source>
        <translation>Die gespeicherte Effektkette konnte nicht gelesen werden und wurde ausgelassen.</translation>
    </message>
    <message>
        <source>Everything else was read and is saved as usual; a copy of what was stored was kept in %1.</source>
        <translation>Alles andere wurde gelesen und wird wie gewohnt gespeichert; eine Kopie des Gespeicherten liegt in %1.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read. A copy of them was kept in %1; the player uses its default settings.</source>
        <translation>Die gespeicherten Wiedergabeeinstellungen und die Effektkette konnten nicht gelesen werden. Eine Kopie davon liegt in %1; der Player verwendet seine Standardeinstellungen.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read. A copy of them was kept in %1; the waveform uses its default settings.</source>
        <translation>Die gespeicherten Wellenform-Einstellungen konnten nicht gelesen werden. Eine Kopie davon liegt in %1; die Wellenform verwendet ihre Standardeinstellungen.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read. A copy of them was kept in %1.</source>
        <translation>Die gespeicherten Einstellungen der Buchbibliothek konnten nicht gelesen werden. Eine Kopie davon liegt in %1.</translation>
    </message>
    <message numerus="yes">
        <source>Saved bookmarks that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>%n gespeichertes Lesezeichen konnte nicht gelesen werden und wurde ausgelassen.</numerusform>
            <numerusform>%n gespeicherte Lesezeichen konnten nicht gelesen werden und wurden ausgelassen.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved tracks that could not be read and were left out of their playlists: %n.</source>
        <translation>
            <numerusform>%n gespeicherter Titel konnte nicht gelesen werden und wurde aus seiner Playlist entfernt.</numerusform>
            <numerusform>%n gespeicherte Titel konnten nicht gelesen werden und wurden aus ihren Playlists entfernt.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved entries that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>%n gespeicherter Eintrag konnte nicht gelesen werden und wurde ausgelassen.</numerusform>
            <numerusform>%n gespeicherte Einträge konnten nicht gelesen werden und wurden ausgelassen.</numerusform>
        </translation>
    </message>
    <message>
        <source>The saved playlists could not be read; those of the save before were restored.</source>
        <translation>Die gespeicherten Playlists konnten nicht gelesen werden; die der vorigen Speicherung wurden wiederhergestellt.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read; those of the save before were restored.</source>
        <translation>Die gespeicherten Lesezeichen konnten nicht gelesen werden; die der vorigen Speicherung wurden wiederhergestellt.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read; those of the save before were restored.</source>
        <translation>Die gespeicherten Wiedergabeeinstellungen und die Effektkette konnten nicht gelesen werden; die der vorigen Speicherung wurden wiederhergestellt.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read; those of the save before were restored.</source>
        <translation>Die gespeicherten Wellenform-Einstellungen konnten nicht gelesen werden; die der vorigen Speicherung wurden wiederhergestellt.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read; those of the save before were restored.</source>
        <translation>Die gespeicherten Einstellungen der Buchbibliothek konnten nicht gelesen werden; die der vorigen Speicherung wurden wiederhergestellt.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read; that of the save before was restored.</source>
        <translation>Ein Teil des gespeicherten Stands konnte nicht gelesen werden; der Teil der vorigen Speicherung wurde wiederhergestellt.</translation>
    </message>
    <message>
        <source>What could not be read could not be kept (%1).</source>
        <translation>Was nicht gelesen werden konnte, ließ sich nicht aufbewahren (%1).</translation>
    </message>
    <message>
        <source>A copy of what could not be read was kept in %1.</source>
        <translation>Eine Kopie dessen, was nicht gelesen werden konnte, liegt in %1.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, %1, was missing, so the state of the save before it was restored.</source>
        <translation>Die Datei der gespeicherten Playlists, Lesezeichen und Einstellungen, %1, fehlte, daher wurde der Stand der vorigen Speicherung wiederhergestellt.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, %1, could not be read, so the state of the save before it was restored.</source>
        <translation>Die Datei der gespeicherten Playlists, Lesezeichen und Einstellungen, %1, konnte nicht gelesen werden, daher wurde der Stand der vorigen Speicherung wiederhergestellt.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, which could not be read at the start, can be read again. It was moved to %1, and the player&apos;s present state was saved in its place.</source>
        <translation>Die Datei der gespeicherten Playlists, Lesezeichen und Einstellungen, die beim Start nicht gelesen werden konnte, ist wieder lesbar. Sie wurde nach %1 verschoben, und der aktuelle Stand des Players wurde an ihrer Stelle gespeichert.</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read, and the state of the save before it was restored.</source>
        <translation>Die gespeicherten Playlists, Lesezeichen und Einstellungen konnten nicht gelesen werden, und der Stand der vorigen Speicherung wurde wiederhergestellt.</translation>
    </message>
    <message>
        <source>The saved playlists could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Die gespeicherten Playlists konnten mangels Arbeitsspeicher nicht gelesen werden. Sie bleiben so, wie sie gespeichert wurden; Änderungen daran werden bis zum nächsten Start nicht gespeichert.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read for want of memory. They are kept as they were saved, so what changes in them, and the place you stop at, is not saved until the next start.</source>
        <translation>Die gespeicherten Lesezeichen konnten mangels Arbeitsspeicher nicht gelesen werden. Sie bleiben so, wie sie gespeichert wurden; Änderungen daran und die Stelle, an der Sie anhalten, werden bis zum nächsten Start nicht gespeichert.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Die gespeicherten Wiedergabeeinstellungen und die Effektkette konnten mangels Arbeitsspeicher nicht gelesen werden. Sie bleiben so, wie sie gespeichert wurden; Änderungen daran werden bis zum nächsten Start nicht gespeichert.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Die gespeicherten Wellenform-Einstellungen konnten mangels Arbeitsspeicher nicht gelesen werden. Sie bleiben so, wie sie gespeichert wurden; Änderungen daran werden bis zum nächsten Start nicht gespeichert.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Die gespeicherten Einstellungen der Buchbibliothek konnten mangels Arbeitsspeicher nicht gelesen werden. Sie bleiben so, wie sie gespeichert wurden; Änderungen daran werden bis zum nächsten Start nicht gespeichert.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read for want of memory. It is kept as it was saved, so what changes in it until the next start is not saved.</source>
        <translation>Ein Teil des gespeicherten Stands konnte mangels Arbeitsspeicher nicht gelesen werden. Er bleibt so, wie er gespeichert wurde; Änderungen daran werden bis zum nächsten Start nicht gespeichert.</translation>
    </message>
    <message>
        <source>The saved output device is not among the output devices now; the player plays on the default device.</source>
        <translation>Das gespeicherte Ausgabegerät ist jetzt nicht unter den Ausgabegeräten; der Player spielt auf dem Standardgerät.</translation>
    </message>
</context>
<context>
    <name>TrackItemDelegate</name>
    <message>
        <source>Could not be played: %1</source>
        <translation>Konnte nicht abgespielt werden: %1</translation>
    </message>
</context>
<context>
    <name>TransportAbstract</name>
    <message>
        <source>STOPPED</source>
        <translation>GESTOPPT</translation>
    </message>
    <message>
        <source>Volume</source>
        <translation>Lautstärke</translation>
    </message>
    <message>
        <source>Back Volume</source>
        <translation>Hintergrundlautstärke</translation>
    </message>
    <message>
        <source>Could not play the chapter: %1</source>
        <translation>Das Kapitel konnte nicht abgespielt werden: %1</translation>
    </message>
    <message>
        <source>Could not play “%1”: %2</source>
        <translation>„%1“ konnte nicht abgespielt werden: %2</translation>
    </message>
</context>
<context>
    <name>TransportService</name>
    <message>
        <source>There is no output device number %1; the output stays on %2.</source>
        <translation>Es gibt kein Ausgabegerät mit der Nummer %1; die Ausgabe bleibt auf %2.</translation>
    </message>
    <message>
        <source>the default device</source>
        <translation>dem Standardgerät</translation>
    </message>
    <message>
        <source>Could not open the online source: the server is unreachable or did not answer in time.</source>
        <translation>Die Online-Quelle konnte nicht geöffnet werden: Der Server ist nicht erreichbar oder hat nicht rechtzeitig geantwortet.</translation>
    </message>
    <message>
        <source>Could not open the audio file</source>
        <translation>Die Audiodatei konnte nicht geöffnet werden</translation>
    </message>
    <message>
        <source>Buffering...</source>
        <translation>Puffern...</translation>
    </message>
    <message>
        <source>Could not cache this position</source>
        <translation>Diese Stelle konnte nicht zwischengespeichert werden</translation>
    </message>
    <message>
        <source>transport error</source>
        <translation>Wiedergabefehler</translation>
    </message>
    <message>
        <source>decoder error</source>
        <translation>Decoderfehler</translation>
    </message>
    <message>
        <source>Scanning…</source>
        <translation>Suche läuft…</translation>
    </message>
    <message>
        <source>Scan error</source>
        <translation>Fehler bei der Suche</translation>
    </message>
    <message numerus="yes">
        <source>Scan complete: %n plugins found; folders searched: %1</source>
        <translation>
            <numerusform>Suche abgeschlossen: %n Plugin gefunden; durchsuchte Ordner: %1</numerusform>
            <numerusform>Suche abgeschlossen: %n Plugins gefunden; durchsuchte Ordner: %1</numerusform>
        </translation>
    </message>
    <message>
        <source>the file is missing</source>
        <translation>die Datei fehlt</translation>
    </message>
    <message>
        <source>the last %1 could not be decoded</source>
        <translation>die letzten %1 konnten nicht dekodiert werden</translation>
    </message>
</context>
<context>
    <name>TrayContextMenu</name>
    <message>
        <source>CONTROLS</source>
        <translation>STEUERUNG</translation>
    </message>
    <message>
        <source>mini-player controls</source>
        <translation>Mini-Player-Steuerung</translation>
    </message>
    <message>
        <source>Main window</source>
        <translation>Hauptfenster</translation>
    </message>
    <message>
        <source>Play</source>
        <translation>Abspielen</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Pause</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>Vorheriger</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Nächster</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Stopp</translation>
    </message>
    <message>
        <source>Mini player</source>
        <translation>Mini-Player</translation>
    </message>
    <message>
        <source>Web interface</source>
        <translation>Weboberfläche</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Beenden</translation>
    </message>
</context>
<context>
    <name>TrayController</name>
    <message>
        <source>Vantoli</source>
        <translation>Vantoli</translation>
    </message>
    <message>
        <source>Show window</source>
        <translation>Fenster anzeigen</translation>
    </message>
    <message>
        <source>Hide window</source>
        <translation>Fenster ausblenden</translation>
    </message>
</context>
<context>
    <name>UpdateController</name>
    <message>
        <source>Updates</source>
        <translation>Aktualisierungen</translation>
    </message>
    <message>
        <source>Update check is already running.</source>
        <translation>Die Suche nach Aktualisierungen läuft bereits.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Suche nach Aktualisierungen...</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Ausblenden</translation>
    </message>
    <message>
        <source>Failed to check for updates:
{err}</source>
        <translation>Die Suche nach Aktualisierungen ist fehlgeschlagen:
{err}</translation>
    </message>
    <message>
        <source>You already have the latest version ({version}).</source>
        <translation>Sie haben bereits die neueste Version ({version}).</translation>
    </message>
    <message>
        <source>Vantoli {new_version} is available.</source>
        <translation>Vantoli {new_version} ist verfügbar.</translation>
    </message>
    <message>
        <source>Installed version: {current_version}</source>
        <translation>Installierte Version: {current_version}</translation>
    </message>
    <message>
        <source>Build: {build_date}</source>
        <translation>Erstellt: {build_date}</translation>
    </message>
    <message>
        <source>What&apos;s new:</source>
        <translation>Neuigkeiten:</translation>
    </message>
    <message>
        <source>Download and install</source>
        <translation>Herunterladen und installieren</translation>
    </message>
    <message>
        <source>Open download page</source>
        <translation>Downloadseite öffnen</translation>
    </message>
    <message>
        <source>Skip this version</source>
        <translation>Diese Version überspringen</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Später</translation>
    </message>
    <message>
        <source>Update available</source>
        <translation>Aktualisierung verfügbar</translation>
    </message>
    <message>
        <source>Downloading Vantoli {version}...</source>
        <translation>Vantoli {version} wird heruntergeladen...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Failed to download the update:
{err}</source>
        <translation>Die Aktualisierung konnte nicht heruntergeladen werden:
{err}</translation>
    </message>
    <message>
        <source>Install update</source>
        <translation>Aktualisierung installieren</translation>
    </message>
    <message>
        <source>The installer has been downloaded. Run it now? Vantoli will close before installation.</source>
        <translation>Das Installationsprogramm wurde heruntergeladen. Jetzt ausführen? Vantoli wird vor der Installation beendet.</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Installieren</translation>
    </message>
    <message>
        <source>Failed to start the installer.</source>
        <translation>Das Installationsprogramm konnte nicht gestartet werden.</translation>
    </message>
    <message>
        <source>This build of Vantoli has no update address, so it cannot look for new versions.</source>
        <translation>Dieser Build von Vantoli hat keine Update-Adresse und kann daher nicht nach neuen Versionen suchen.</translation>
    </message>
</context>
<context>
    <name>VstScanService</name>
    <message numerus="yes">
        <source>Discovered %n candidates</source>
        <translation>
            <numerusform>%n Plugin-Datei gefunden</numerusform>
            <numerusform>%n Plugin-Dateien gefunden</numerusform>
        </translation>
    </message>
    <message>
        <source>[%1/%2] Probing: %3</source>
        <translation>[%1/%2] Prüfe: %3</translation>
    </message>
</context>
<context>
    <name>VstWindow</name>
    <message>
        <source>Save preset</source>
        <translation>Preset speichern</translation>
    </message>
    <message>
        <source>VST2 Plugin</source>
        <translation>VST2-Plugin</translation>
    </message>
    <message>
        <source>All files</source>
        <translation>Alle Dateien</translation>
    </message>
</context>
<context>
    <name>WaveContextMenu</name>
    <message>
        <source>Cache Size MB</source>
        <translation>Cachegröße MB</translation>
    </message>
    <message>
        <source>Wave Size</source>
        <translation>Wellenformgröße</translation>
    </message>
    <message>
        <source>Load Chunk Size</source>
        <translation>Größe der Ladeblöcke</translation>
    </message>
    <message>
        <source>Wave Animation</source>
        <translation>Wellenform-Animation</translation>
    </message>
    <message>
        <source>Wave Animation Speed</source>
        <translation>Geschwindigkeit der Animation</translation>
    </message>
    <message>
        <source>WAVE SETTINGS</source>
        <translation>WELLENFORM-EINSTELLUNGEN</translation>
    </message>
    <message>
        <source>track wave size / cache sizes / chunk load size</source>
        <translation>Wellenformgröße / Cachegrößen / Ladeblockgröße</translation>
    </message>
    <message>
        <source>Clear Cache</source>
        <translation>Cache leeren</translation>
    </message>
</context>
<context>
    <name>vantoli</name>
    <message>
        <source>it did not take them in time</source>
        <translation>sie hat sie nicht rechtzeitig angenommen</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>unbekannter Fehler</translation>
    </message>
    <message>
        <source>the files could not be handed to the running instance</source>
        <translation>die Dateien konnten nicht an die laufende Instanz übergeben werden</translation>
    </message>
    <message>
        <source>DISPLAY is not set</source>
        <translation>DISPLAY ist nicht gesetzt</translation>
    </message>
    <message>
        <source>cannot connect to %1</source>
        <translation>keine Verbindung zu %1 möglich</translation>
    </message>
    <message>
        <source>Vantoli: the desktop window needs a display (%1). Start it in a graphical session, or with --ui web to control playback from a browser.</source>
        <translation>Vantoli: Das Programmfenster braucht eine Anzeige (%1). Starten Sie es in einer grafischen Sitzung oder mit --ui web, um die Wiedergabe über einen Browser zu steuern.</translation>
    </message>
    <message>
        <source>Vantoli: the desktop window is open (closing it quits the program).</source>
        <translation>Vantoli: Das Programmfenster ist geöffnet (wenn Sie es schließen, wird das Programm beendet).</translation>
    </message>
    <message>
        <source>it was quitting and did not end in time</source>
        <translation>sie wurde gerade beendet und war nicht rechtzeitig fertig</translation>
    </message>
    <message>
        <source>the request is larger than it takes</source>
        <translation>die Anfrage ist größer, als sie annimmt</translation>
    </message>
</context>
<context>
    <name>vantoli::CommandLine</name>
    <message>
        <source>An audiobook player. A FILE is an audio file, a folder, a playlist file (M3U, M3U8,
PLS, XSPF, CUE) or the http(s) address of a chapter. When the program already
runs, a second start hands its files to it and ends.
</source>
        <translation>Ein Hörbuch-Player. FILE ist eine Audiodatei, ein Ordner, eine Wiedergabeliste
(M3U, M3U8, PLS, XSPF, CUE) oder die http(s)-Adresse eines Kapitels. Läuft das
Programm bereits, übergibt ein zweiter Start ihm seine Dateien und endet.
</translation>
    </message>
    <message>
        <source>positional arguments:
</source>
        <translation>Positionsargumente:
</translation>
    </message>
    <message>
        <source>files or folders that exist, played as with --play_file when no
                        file option is given
</source>
        <translation>vorhandene Dateien oder Ordner, ohne Dateioption abgespielt wie
                        mit --play_file
</translation>
    </message>
    <message>
        <source>options:
</source>
        <translation>Optionen:
</translation>
    </message>
    <message>
        <source>show this help message and exit
</source>
        <translation>diese Hilfe anzeigen und beenden
</translation>
    </message>
    <message>
        <source>the desktop window (qt), the browser remote (web) or both
                        (default: qt)
</source>
        <translation>das Programmfenster (qt), die Browser-Fernbedienung (web)
                        oder beides (Standard: qt)
</translation>
    </message>
    <message>
        <source>address the browser remote listens on (default: 0.0.0.0, every
                        network; 127.0.0.1 keeps it to this machine)
</source>
        <translation>Adresse, auf der die Browser-Fernbedienung lauscht (Standard:
                        0.0.0.0, alle Netze; 127.0.0.1 nur dieser Rechner)
</translation>
    </message>
    <message>
        <source>port of the browser remote (default: 8765)
</source>
        <translation>Port der Browser-Fernbedienung (Standard: 8765)
</translation>
    </message>
    <message>
        <source>Clear Default playlist, add files and play from first
</source>
        <translation>Wiedergabeliste Default leeren, Dateien hinzufügen und ab der ersten abspielen
</translation>
    </message>
    <message>
        <source>Create new playlist, add files and play from first
</source>
        <translation>Neue Wiedergabeliste anlegen, Dateien hinzufügen und ab der ersten abspielen
</translation>
    </message>
    <message>
        <source>Add files to active playlist and play from first added
</source>
        <translation>Dateien zur aktiven Wiedergabeliste hinzufügen und ab der ersten hinzugefügten abspielen
</translation>
    </message>
    <message>
        <source>vantoli: warning: unknown option %1 is ignored (--help lists the options)</source>
        <translation>vantoli: Warnung: Die unbekannte Option %1 wird ignoriert (--help listet die Optionen auf)</translation>
    </message>
</context>
</TS>
