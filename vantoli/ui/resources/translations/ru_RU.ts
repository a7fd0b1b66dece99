<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AboutForm</name>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Version: 0.0.1</source>
        <translation>Версия: 0.0.1</translation>
    </message>
    <message>
        <source>Build: 2026-02-14</source>
        <translation>Сборка: 2026-02-14</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;An audiobook player.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Проигрыватель аудиокниг.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;A unique feature: separate control of background music and narrator volume (for compatible books). VST2 plugins support.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Уникальная возможность: раздельная громкость фоновой музыки и голоса чтеца (для совместимых книг). Поддержка плагинов VST2.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Links:</source>
        <translation>Ссылки:</translation>
    </message>
    <message>
        <source>License:</source>
        <translation>Лицензия:</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://vantoli.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;Vantoli&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://audiobooks.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;audiobooks.example.org&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://codehost.example.org/vantoli&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;CodeHost/vantoli&lt;/span&gt;&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;&lt;a href=&quot;https://vantoli.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;Vantoli&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://audiobooks.example.org/&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;audiobooks.example.org&lt;/span&gt;&lt;/a&gt;&lt;br&gt;&lt;a href=&quot;https://codehost.example.org/vantoli&quot;&gt;&lt;span style=&quot; font-weight:700; text-decoration: underline; color:#ffffff;&quot;&gt;CodeHost/vantoli&lt;/span&gt;&lt;/a&gt;&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Author:</source>
        <translation>Автор:</translation>
    </message>
    <message>
        <source>The Vantoli developers</source>
        <translation>Разработчики Vantoli</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Huge thanks to the Dunvik team and community for the ideas, feedback, and support. And a special thank-you to Alex Example for helping with the design, testing, and always being there to support the project.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Огромное спасибо команде и сообществу Dunvik за идеи, отзывы и поддержку. И отдельная благодарность Alex Example за помощь с дизайном, тестированием и за то, что всегда поддерживает проект.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Copied to clipboard</source>
        <translation>Скопировано в буфер обмена</translation>
    </message>
    <message>
        <source>See the license file that came with this copy</source>
        <translation>См. файл лицензии, поставляемый с этой копией</translation>
    </message>
    <message>
        <source>Support the project</source>
        <translation>Поддержать проект</translation>
    </message>
    <message>
        <source>If you like the player and would like to support its development or help its author, you can do so through the details below.</source>
        <translation>Если вам нравится плеер и вы хотите поддержать его развитие или помочь автору, это можно сделать по реквизитам ниже.</translation>
    </message>
    <message>
        <source>A nickname or any other note you leave with a donation will be shown in the player with personal thanks.

Thank you!</source>
        <translation>Ник или другую заметку, оставленную вместе с пожертвованием, плеер покажет с личной благодарностью.

Спасибо!</translation>
    </message>
</context>
<context>
    <name>AboutWindow</name>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
</context>
<context>
    <name>AddNotice</name>
    <message>
        <source>Not added</source>
        <translation>Не добавлено</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>This could not be opened and was not added:</source>
        <translation>Не удалось открыть, поэтому не добавлено:</translation>
    </message>
    <message>
        <source>These could not be opened and were not added:</source>
        <translation>Не удалось открыть, поэтому не добавлены:</translation>
    </message>
    <message numerus="yes">
        <source>and %n more</source>
        <translation>
            <numerusform>и ещё %n</numerusform>
            <numerusform>и ещё %n</numerusform>
            <numerusform>и ещё %n</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 (its name cannot be read in this system&apos;s file names)</source>
        <translation>%1 (имя не читается в кодировке имён файлов этой системы)</translation>
    </message>
</context>
<context>
    <name>BaseSubWindow</name>
    <message>
        <source>TITLE</source>
        <translation>ЗАГОЛОВОК</translation>
    </message>
</context>
<context>
    <name>BookLibraryViewAdapter</name>
    <message>
        <source>Select folder to save book (it will be created a new folder &apos;Author - Book&apos;)</source>
        <translation>Выберите папку для сохранения книги (в ней будет создана новая папка «Автор - Книга»)</translation>
    </message>
</context>
<context>
    <name>BookLibraryWindow</name>
    <message>
        <source>Search…</source>
        <translation>Поиск…</translation>
    </message>
    <message>
        <source>Add to current playlist</source>
        <translation>Добавить в текущий плейлист</translation>
    </message>
    <message>
        <source>Add to new playlist</source>
        <translation>Добавить в новый плейлист</translation>
    </message>
    <message>
        <source>Download to new playlist</source>
        <translation>Скачать в новый плейлист</translation>
    </message>
    <message>
        <source>Close on add</source>
        <translation>Закрыть после добавления</translation>
    </message>
</context>
<context>
    <name>BookWindow</name>
    <message>
        <source>Downloading...</source>
        <translation>Загрузка...</translation>
    </message>
    <message>
        <source>Cancelling...</source>
        <translation>Отмена...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Не удалось скачать</translation>
    </message>
    <message>
        <source>Author</source>
        <translation>Автор</translation>
    </message>
    <message>
        <source>Genres</source>
        <translation>Жанры</translation>
    </message>
    <message>
        <source>Chapters</source>
        <translation>Главы</translation>
    </message>
    <message>
        <source>Reader</source>
        <translation>Чтец</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Длительность</translation>
    </message>
    <message>
        <source>Annotation</source>
        <translation>Аннотация</translation>
    </message>
    <message>
        <source>Cover artist</source>
        <translation>Художник обложки</translation>
    </message>
    <message>
        <source>Sound</source>
        <translation>Звук</translation>
    </message>
    <message>
        <source>Page</source>
        <translation>Страница</translation>
    </message>
    <message>
        <source>Group by authors</source>
        <translation>По авторам</translation>
    </message>
    <message>
        <source>Group by genres</source>
        <translation>По жанрам</translation>
    </message>
    <message>
        <source>(unknown)</source>
        <translation>(неизвестно)</translation>
    </message>
    <message>
        <source>(no genre)</source>
        <translation>(без жанра)</translation>
    </message>
    <message>
        <source>Not provided</source>
        <translation>Не указано</translation>
    </message>
    <message>
        <source>No book selected</source>
        <translation>Книга не выбрана</translation>
    </message>
    <message>
        <source>The catalogue file is larger than %1 MiB and was not read.</source>
        <translation>Файл каталога больше %1 МиБ и не был прочитан.</translation>
    </message>
    <message>
        <source>The downloaded catalogue is larger than %1 MiB; the library keeps the catalogue it had.</source>
        <translation>Загруженный каталог больше %1 МиБ; в библиотеке остаётся прежний каталог.</translation>
    </message>
    <message>
        <source>The catalogue file is nested more than %1 levels deep and was not read.</source>
        <translation>Файл каталога вложен глубже %1 уровней и не был прочитан.</translation>
    </message>
    <message>
        <source>The downloaded catalogue is nested more than %1 levels deep; the library keeps the catalogue it had.</source>
        <translation>Загруженный каталог вложен глубже %1 уровней; в библиотеке остаётся прежний каталог.</translation>
    </message>
    <message>
        <source>The catalogue download sent nothing for %1 s; the library keeps the catalogue it had.</source>
        <translation>Загрузка каталога ничего не присылала %1 с; в библиотеке остаётся прежний каталог.</translation>
    </message>
    <message>
        <source>A book catalogue was refused.</source>
        <translation>Каталог книг отклонён.</translation>
    </message>
</context>
<context>
    <name>BookmarksWidget</name>
    <message>
        <source>Today</source>
        <translation>Сегодня</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>Вчера</translation>
    </message>
    <message numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>%n день назад</numerusform>
            <numerusform>%n дня назад</numerusform>
            <numerusform>%n дней назад</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CoordinatorService</name>
    <message>
        <source>Track not found</source>
        <translation>Трек не найден</translation>
    </message>
    <message>
        <source>Track resolution timeout</source>
        <translation>Трек не найден вовремя</translation>
    </message>
    <message>
        <source>Bookmark resolution timeout</source>
        <translation>Закладка не найдена вовремя</translation>
    </message>
    <message>
        <source>Bookmark has no playlist/track</source>
        <translation>У закладки нет плейлиста или трека</translation>
    </message>
</context>
<context>
    <name>CoverMenuItem</name>
    <message>
        <source>COVER</source>
        <translation>ОБЛОЖКА</translation>
    </message>
    <message>
        <source>default cover when metadata is missing</source>
        <translation>обложка по умолчанию, когда в файле её нет</translation>
    </message>
    <message>
        <source>Choose cover from disk…</source>
        <translation>Выбрать обложку на диске…</translation>
    </message>
</context>
<context>
    <name>DialogPage</name>
    <message>
        <source>Type name…</source>
        <translation>Введите имя…</translation>
    </message>
    <message>
        <source>CENCEL</source>
        <translation>ОТМЕНА</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>CANCEL</source>
        <translation>ОТМЕНА</translation>
    </message>
    <message>
        <source>CHOOSE</source>
        <translation>ВЫБРАТЬ</translation>
    </message>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
</context>
<context>
    <name>EqualizerDefaultWindow</name>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Default equalizer is missing.</source>
        <translation>Эквалайзер по умолчанию не найден.</translation>
    </message>
    <message>
        <source>Download the free VST2 equalizer %1 from its maker&apos;s web site?</source>
        <translation>Скачать бесплатный VST2-эквалайзер %1 с сайта его разработчика?</translation>
    </message>
    <message>
        <source>You can also choose a VST2 plugin of your own.</source>
        <translation>Можно также выбрать собственный VST2-плагин.</translation>
    </message>
    <message>
        <source>Equalizer not found</source>
        <translation>Эквалайзер не найден</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Скачать</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Choose plugin</source>
        <translation>Выбрать плагин</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Загрузка...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Ошибка загрузки</translation>
    </message>
    <message>
        <source>Choose default equalizer</source>
        <translation>Выберите эквалайзер по умолчанию</translation>
    </message>
    <message>
        <source>VST plugin (*.so);;All files (*)</source>
        <translation>VST-плагин (*.so);;Все файлы (*)</translation>
    </message>
</context>
<context>
    <name>HostlingsWindow</name>
    <message>
        <source>VST2 CHAIN</source>
        <translation>ЦЕПОЧКА VST2</translation>
    </message>
    <message>
        <source>INSTALLED PLUGINS:</source>
        <translation>УСТАНОВЛЕННЫЕ ПЛАГИНЫ:</translation>
    </message>
    <message>
        <source>CHAIN PLUGINS:</source>
        <translation>ПЛАГИНЫ ЦЕПОЧКИ:</translation>
    </message>
    <message>
        <source>NAME</source>
        <translation>ИМЯ</translation>
    </message>
    <message>
        <source>RESCAN</source>
        <translation>ОБНОВИТЬ</translation>
    </message>
    <message>
        <source>Open plugin from disk</source>
        <translation>Открыть плагин с диска</translation>
    </message>
    <message>
        <source>Remove selected plugin</source>
        <translation>Убрать выбранный плагин</translation>
    </message>
    <message>
        <source>move up selected plugin</source>
        <translation>переместить выбранный плагин выше</translation>
    </message>
    <message>
        <source>move down selected plugin</source>
        <translation>переместить выбранный плагин ниже</translation>
    </message>
    <message>
        <source>Clear plugin chain</source>
        <translation>Очистить цепочку плагинов</translation>
    </message>
</context>
<context>
    <name>InternetCacheSettings</name>
    <message>
        <source>Internet cache settings</source>
        <translation>Настройки интернет-кэша</translation>
    </message>
    <message>
        <source>Maximum total size:</source>
        <translation>Максимальный общий размер:</translation>
    </message>
    <message>
        <source>days</source>
        <translation>дн.</translation>
    </message>
    <message>
        <source>Delete if unused for:</source>
        <translation>Удалять, если не используется:</translation>
    </message>
    <message>
        <source>Currently cached:</source>
        <translation>Сейчас в кэше:</translation>
    </message>
    <message>
        <source>Clear all audio cache</source>
        <translation>Очистить весь аудиокэш</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Clear audio cache</source>
        <translation>Очистить аудиокэш</translation>
    </message>
    <message>
        <source>Delete all cached audio data? A file that is currently in use may remain until playback stops.</source>
        <translation>Удалить все кэшированные аудиоданные? Используемый сейчас файл может остаться до остановки воспроизведения.</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистить</translation>
    </message>
    <message>
        <source>GB</source>
        <translation>ГБ</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 МБ</translation>
    </message>
</context>
<context>
    <name>MAIN</name>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Open FX window</source>
        <translation>Открыть окно эффектов</translation>
    </message>
    <message>
        <source>Select audiodevice</source>
        <translation>Выбрать аудиоустройство</translation>
    </message>
    <message>
        <source>Minimize window</source>
        <translation>Свернуть окно</translation>
    </message>
    <message>
        <source>Maximize window</source>
        <translation>Развернуть окно</translation>
    </message>
    <message>
        <source>Close window</source>
        <translation>Закрыть окно</translation>
    </message>
    <message>
        <source>playing track info</source>
        <translation>сведения о звучащем треке</translation>
    </message>
    <message>
        <source>Vantoli, the audiobook player written by the Vantoli developers</source>
        <translation>Vantoli — проигрыватель аудиокниг от разработчиков Vantoli</translation>
    </message>
    <message>
        <source>Track info</source>
        <translation>Сведения о треке</translation>
    </message>
    <message>
        <source>Play previously track</source>
        <translation>Играть предыдущий трек</translation>
    </message>
    <message>
        <source>Stop playing and reset position</source>
        <translation>Остановить и сбросить позицию</translation>
    </message>
    <message>
        <source>Play from start of track</source>
        <translation>Играть с начала трека</translation>
    </message>
    <message>
        <source>Pause / Resume</source>
        <translation>Пауза / продолжить</translation>
    </message>
    <message>
        <source>Play next track</source>
        <translation>Играть следующий трек</translation>
    </message>
    <message>
        <source>Main volume</source>
        <translation>Основная громкость</translation>
    </message>
    <message>
        <source>Main volume slider</source>
        <translation>Ползунок основной громкости</translation>
    </message>
    <message>
        <source>Backsound volume</source>
        <translation>Громкость фоновой пары</translation>
    </message>
    <message>
        <source>Backsound volume slider</source>
        <translation>Ползунок громкости фоновой пары</translation>
    </message>
    <message>
        <source>Play order</source>
        <translation>Порядок воспроизведения</translation>
    </message>
    <message>
        <source>Play state on end playlist</source>
        <translation>Что делать в конце плейлиста</translation>
    </message>
    <message>
        <source>Open EQ</source>
        <translation>Открыть эквалайзер</translation>
    </message>
    <message>
        <source>EQ</source>
        <translation>Эквалайзер</translation>
    </message>
    <message>
        <source>Album/Track image</source>
        <translation>Обложка альбома/трека</translation>
    </message>
    <message>
        <source>Add bookmark from current track position</source>
        <translation>Добавить закладку на текущей позиции трека</translation>
    </message>
    <message>
        <source>Clear bookmarks</source>
        <translation>Очистить закладки</translation>
    </message>
    <message>
        <source>Search in bookmarks</source>
        <translation>Поиск в закладках</translation>
    </message>
    <message>
        <source>Search...</source>
        <translation>Поиск...</translation>
    </message>
    <message>
        <source>Add files to playlist</source>
        <translation>Добавить файлы в плейлист</translation>
    </message>
    <message>
        <source>Clear all in playlist</source>
        <translation>Очистить весь плейлист</translation>
    </message>
    <message>
        <source>Clear playlist files</source>
        <translation>Убрать файлы из плейлиста</translation>
    </message>
    <message>
        <source>Playlists operations</source>
        <translation>Действия с плейлистами</translation>
    </message>
    <message>
        <source>Sorting tracks mode</source>
        <translation>Порядок сортировки треков</translation>
    </message>
    <message>
        <source>Search in playlist</source>
        <translation>Поиск в плейлисте</translation>
    </message>
</context>
<context>
    <name>MainMenuButtonMenu</name>
    <message>
        <source>Default</source>
        <translation>Стандартная</translation>
    </message>
    <message>
        <source>Light theme</source>
        <translation>Светлая тема</translation>
    </message>
    <message>
        <source>Dark theme</source>
        <translation>Тёмная тема</translation>
    </message>
    <message>
        <source>Custom theme</source>
        <translation>Своя тема</translation>
    </message>
    <message>
        <source>Русский</source>
        <translation>Русский</translation>
    </message>
    <message>
        <source>Українська</source>
        <translation>Українська (украинский)</translation>
    </message>
    <message>
        <source>Deutsch</source>
        <translation>Deutsch (немецкий)</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English (английский)</translation>
    </message>
    <message>
        <source>Web interface</source>
        <translation>Веб-интерфейс</translation>
    </message>
    <message>
        <source>VST Plugins</source>
        <translation>VST-плагины</translation>
    </message>
    <message>
        <source>Internet cache settings</source>
        <translation>Настройки интернет-кэша</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Проверить обновления</translation>
    </message>
    <message>
        <source>About</source>
        <translation>О программе</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>MENU</source>
        <translation>МЕНЮ</translation>
    </message>
    <message>
        <source>styles / languages / about</source>
        <translation>темы / языки / о программе</translation>
    </message>
    <message>
        <source>Styles</source>
        <translation>Темы</translation>
    </message>
    <message>
        <source>Languages</source>
        <translation>Языки</translation>
    </message>
    <message>
        <source>Failed to start Web UI: {err}</source>
        <translation>Не удалось запустить веб-интерфейс: {err}</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Перезапуск</translation>
    </message>
    <message>
        <source>The program could not be restarted. The new language applies at the next start.</source>
        <translation>Не удалось перезапустить программу. Новый язык будет применён при следующем запуске.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>%1 is a folder, not a style sheet</source>
        <translation>%1 — это папка, а не таблица стилей</translation>
    </message>
    <message>
        <source>%1 is not UTF-8 text</source>
        <translation>%1 не является текстом в UTF-8</translation>
    </message>
    <message>
        <source>Open custom style</source>
        <translation>Открыть свой стиль</translation>
    </message>
    <message>
        <source>Style error</source>
        <translation>Ошибка стиля</translation>
    </message>
    <message>
        <source>Unknow</source>
        <translation>Неизвестно</translation>
    </message>
    <message>
        <source>%1 is not a regular file, so it is not read as a style sheet</source>
        <translation>%1 — не обычный файл, поэтому он не читается как таблица стилей</translation>
    </message>
    <message>
        <source>%1 is larger than %2 MiB, the most a style sheet may be, so it is not read</source>
        <translation>%1 больше %2 МиБ — это наибольший размер таблицы стилей, поэтому файл не читается</translation>
    </message>
</context>
<context>
    <name>MainWindowMenu</name>
    <message>
        <source>RESCAN</source>
        <translation>ОБНОВИТЬ</translation>
    </message>
    <message>
        <source>AUDIO DEVICES</source>
        <translation>АУДИОУСТРОЙСТВА</translation>
    </message>
    <message>
        <source>select device to play</source>
        <translation>выберите устройство воспроизведения</translation>
    </message>
    <message>
        <source>BACKENDS</source>
        <translation>БЭКЕНДЫ</translation>
    </message>
    <message>
        <source>select audio-backend for decoding and play</source>
        <translation>выберите аудиобэкенд для декодирования и воспроизведения</translation>
    </message>
    <message>
        <source>PLAY BEHAVIOR</source>
        <translation>ПОВЕДЕНИЕ ВОСПРОИЗВЕДЕНИЯ</translation>
    </message>
    <message>
        <source>Playlist end - Stop</source>
        <translation>Конец плейлиста - стоп</translation>
    </message>
    <message>
        <source>Playlist end - Next playlist</source>
        <translation>Конец плейлиста - следующий плейлист</translation>
    </message>
    <message>
        <source>Playlist end - Repeat playlist</source>
        <translation>Конец плейлиста - повтор плейлиста</translation>
    </message>
    <message>
        <source>Repeat current track</source>
        <translation>Повтор текущего трека</translation>
    </message>
    <message>
        <source>PLAY ORDER</source>
        <translation>ПОРЯДОК ВОСПРОИЗВЕДЕНИЯ</translation>
    </message>
    <message>
        <source>Sequential</source>
        <translation>По порядку</translation>
    </message>
    <message>
        <source>Shuffle</source>
        <translation>Случайно</translation>
    </message>
    <message>
        <source>ADD SOURSE</source>
        <translation>ДОБАВИТЬ ИСТОЧНИК</translation>
    </message>
    <message>
        <source>select files, folder or URL</source>
        <translation>выберите файлы, папку или URL</translation>
    </message>
    <message>
        <source>Add Files</source>
        <translation>Добавить файлы</translation>
    </message>
    <message>
        <source>Add Folder</source>
        <translation>Добавить папку</translation>
    </message>
    <message>
        <source>Add URL/Radio</source>
        <translation>Добавить URL/радио</translation>
    </message>
    <message>
        <source>Online Dunvik Book Library</source>
        <translation>Онлайн-библиотека книг Dunvik</translation>
    </message>
    <message>
        <source>REMOVE</source>
        <translation>УДАЛИТЬ</translation>
    </message>
    <message>
        <source>clear/select/unselect</source>
        <translation>очистить/выделенные/невыделенные</translation>
    </message>
    <message>
        <source>Clear Playlist</source>
        <translation>Очистить плейлист</translation>
    </message>
    <message>
        <source>Remove Selected</source>
        <translation>Удалить выделенные</translation>
    </message>
    <message>
        <source>Remove Unselected</source>
        <translation>Удалить невыделенные</translation>
    </message>
    <message>
        <source>PLAYLIST&apos;S</source>
        <translation>ПЛЕЙЛИСТЫ</translation>
    </message>
    <message>
        <source>add/remove/clear/export/import</source>
        <translation>добавить/удалить/очистить/экспорт/импорт</translation>
    </message>
    <message>
        <source>Create New Playlist</source>
        <translation>Создать новый плейлист</translation>
    </message>
    <message>
        <source>Open Playlist</source>
        <translation>Открыть плейлист</translation>
    </message>
    <message>
        <source>Save Playlist</source>
        <translation>Сохранить плейлист</translation>
    </message>
    <message>
        <source>Close Playlist</source>
        <translation>Закрыть плейлист</translation>
    </message>
    <message>
        <source>Close Playlist&apos;s to the right</source>
        <translation>Закрыть плейлисты справа</translation>
    </message>
    <message>
        <source>Close All Playlist&apos;s</source>
        <translation>Закрыть все плейлисты</translation>
    </message>
    <message>
        <source>Import Playlist&apos;s</source>
        <translation>Импорт плейлистов</translation>
    </message>
    <message>
        <source>Export All Playlist&apos;s</source>
        <translation>Экспорт всех плейлистов</translation>
    </message>
    <message>
        <source>SORT TRACKS</source>
        <translation>СОРТИРОВКА ТРЕКОВ</translation>
    </message>
    <message>
        <source>sort mode for active playlist</source>
        <translation>режим сортировки активного плейлиста</translation>
    </message>
    <message>
        <source>Manual</source>
        <translation>Вручную</translation>
    </message>
    <message>
        <source>By Track Number</source>
        <translation>По номеру трека</translation>
    </message>
    <message>
        <source>By Artist</source>
        <translation>По исполнителю</translation>
    </message>
    <message>
        <source>By Title</source>
        <translation>По названию</translation>
    </message>
    <message>
        <source>By Name</source>
        <translation>По имени файла</translation>
    </message>
    <message>
        <source>By Folder + Name</source>
        <translation>По папке и имени</translation>
    </message>
    <message>
        <source>Play  (Enter)</source>
        <translation>Воспроизвести  (Enter)</translation>
    </message>
    <message>
        <source>Open file source folder</source>
        <translation>Открыть папку файла</translation>
    </message>
    <message>
        <source>Add to bookmark</source>
        <translation>Добавить в закладки</translation>
    </message>
    <message>
        <source>Clear Internet Cache for Playlist</source>
        <translation>Очистить интернет-кэш плейлиста</translation>
    </message>
    <message>
        <source>Sort</source>
        <translation>Сортировка</translation>
    </message>
    <message>
        <source>Rename Playlist</source>
        <translation>Переименовать плейлист</translation>
    </message>
    <message>
        <source>Clear playlist cache</source>
        <translation>Очистить кэш плейлиста</translation>
    </message>
    <message>
        <source>Delete cached audio for every online chapter in this playlist?</source>
        <translation>Удалить кэшированное аудио всех онлайн-глав этого плейлиста?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистить</translation>
    </message>
    <message numerus="yes">
        <source>Playlist cache cleared: %n files, {size:.1f} MB</source>
        <translation>
            <numerusform>Кэш плейлиста очищен: %n файл, {size:.1f} МБ</numerusform>
            <numerusform>Кэш плейлиста очищен: %n файла, {size:.1f} МБ</numerusform>
            <numerusform>Кэш плейлиста очищен: %n файлов, {size:.1f} МБ</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MiniPlayerWindow</name>
    <message>
        <source>Play</source>
        <translation>Воспроизвести</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Пауза</translation>
    </message>
    <message>
        <source>Hide mini player</source>
        <translation>Скрыть мини-плеер</translation>
    </message>
    <message>
        <source>Show main window</source>
        <translation>Показать главное окно</translation>
    </message>
    <message>
        <source>Close player</source>
        <translation>Закрыть плеер</translation>
    </message>
</context>
<context>
    <name>MultiPlaylistsWidget</name>
    <message numerus="yes">
        <source>%n tracks</source>
        <translation>
            <numerusform>%n трек</numerusform>
            <numerusform>%n трека</numerusform>
            <numerusform>%n треков</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MyContext</name>
    <message>
        <source>LAST PLAYING</source>
        <translation>ПОСЛЕДНЕЕ ПРОСЛУШИВАНИЕ</translation>
    </message>
    <message>
        <source>Widget</source>
        <translation>Виджет</translation>
    </message>
    <message>
        <source>objectName</source>
        <translation>Имя объекта</translation>
    </message>
    <message>
        <source>It is a folder, not a file.</source>
        <translation>Это папка, а не файл.</translation>
    </message>
    <message>
        <source>It is not UTF-8 text.</source>
        <translation>Это не текст в UTF-8.</translation>
    </message>
    <message>
        <source>Qt Style Editor + Preview + Inspector</source>
        <translation>Редактор стилей Qt + просмотр + инспектор</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Применить</translation>
    </message>
    <message>
        <source>Open default</source>
        <translation>Открыть стандартный</translation>
    </message>
    <message>
        <source>Open...</source>
        <translation>Открыть...</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Save as...</source>
        <translation>Сохранить как...</translation>
    </message>
    <message>
        <source>Preview:</source>
        <translation>Просмотр:</translation>
    </message>
    <message>
        <source>Insert selector</source>
        <translation>Вставить селектор</translation>
    </message>
    <message>
        <source>Insert scoped selector for the selected widget</source>
        <translation>Вставить селектор с областью для выбранного виджета</translation>
    </message>
    <message>
        <source>Widget tree</source>
        <translation>Дерево виджетов</translation>
    </message>
    <message>
        <source>Selection info / selector</source>
        <translation>Сведения о выбранном / селектор</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>Стандартный</translation>
    </message>
    <message>
        <source>Qt Style Editor</source>
        <translation>Редактор стилей Qt</translation>
    </message>
    <message>
        <source>Unsaved changes</source>
        <translation>Несохранённые изменения</translation>
    </message>
    <message>
        <source>The default style has unsaved changes.
The default file must not be overwritten.

Do you want to save changes to a user file?</source>
        <translation>В стандартном стиле есть несохранённые изменения.
Стандартный файл нельзя перезаписывать.

Сохранить изменения в пользовательский файл?</translation>
    </message>
    <message>
        <source>Do you want to save your changes?</source>
        <translation>Сохранить изменения?</translation>
    </message>
    <message>
        <source>Don&apos;t save</source>
        <translation>Не сохранять</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>The style file could not be opened:
%1

%2</source>
        <translation>Не удалось открыть файл стиля:
%1

%2</translation>
    </message>
    <message>
        <source>Open error</source>
        <translation>Ошибка открытия</translation>
    </message>
    <message>
        <source>Open style</source>
        <translation>Открыть стиль</translation>
    </message>
    <message>
        <source>QSS/CSS (*.qss *.css);;All files (*)</source>
        <translation>QSS/CSS (*.qss *.css);;Все файлы (*)</translation>
    </message>
    <message>
        <source>Save error</source>
        <translation>Ошибка сохранения</translation>
    </message>
    <message>
        <source>Save style as...</source>
        <translation>Сохранить стиль как...</translation>
    </message>
    <message>
        <source>QSS (*.qss);;CSS (*.css);;All files (*)</source>
        <translation>QSS (*.qss);;CSS (*.css);;Все файлы (*)</translation>
    </message>
    <message>
        <source>It is not a regular file, so it is not read.</source>
        <translation>Это не обычный файл, поэтому он не читается.</translation>
    </message>
    <message>
        <source>It is larger than %1 MiB, the most a style sheet may be, so it is not read.</source>
        <translation>Файл больше %1 МиБ — это наибольший размер таблицы стилей, поэтому он не читается.</translation>
    </message>
</context>
<context>
    <name>PeekContextMenu</name>
    <message>
        <source>Slow</source>
        <translation>Медленно</translation>
    </message>
    <message>
        <source>Medium</source>
        <translation>Средне</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>Быстро</translation>
    </message>
    <message>
        <source>Integral</source>
        <translation>Интегральное</translation>
    </message>
    <message>
        <source>Short</source>
        <translation>Короткое</translation>
    </message>
    <message>
        <source>Momentary</source>
        <translation>Мгновенное</translation>
    </message>
    <message>
        <source>Indicator height</source>
        <translation>Высота индикатора</translation>
    </message>
    <message>
        <source>Scale</source>
        <translation>Шкала</translation>
    </message>
    <message>
        <source>RMS window</source>
        <translation>Окно RMS</translation>
    </message>
    <message>
        <source>RMS response (Attack/Release)</source>
        <translation>Отклик RMS (атака/спад)</translation>
    </message>
    <message>
        <source>PEAK response (Attack/Release)</source>
        <translation>Отклик пиков (атака/спад)</translation>
    </message>
    <message>
        <source>SIGNAL METER SETTINGS</source>
        <translation>НАСТРОЙКИ ИНДИКАТОРА СИГНАЛА</translation>
    </message>
    <message>
        <source>signal meter size/scale/response</source>
        <translation>размер/шкала/отклик индикатора</translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation>Включён</translation>
    </message>
</context>
<context>
    <name>PlaylistContextMenu</name>
    <message>
        <source>TRACK ACTIONS</source>
        <translation>ДЕЙСТВИЯ С ТРЕКОМ</translation>
    </message>
    <message>
        <source>track manipulations</source>
        <translation>операции с треками</translation>
    </message>
    <message>
        <source>Rescan all tag metadata</source>
        <translation>Перечитать все теги</translation>
    </message>
</context>
<context>
    <name>PlaylistsViewAdapter</name>
    <message>
        <source>Add media / playlist files</source>
        <translation>Добавить медиафайлы / плейлисты</translation>
    </message>
    <message>
        <source>Add folder</source>
        <translation>Добавить папку</translation>
    </message>
    <message>
        <source>Add URL or Radio Station</source>
        <translation>Добавить URL или радиостанцию</translation>
    </message>
    <message>
        <source>Open playlist</source>
        <translation>Открыть плейлист</translation>
    </message>
    <message>
        <source>Import &apos;%1&apos; failed - %2</source>
        <translation>Не удалось импортировать «%1» - %2</translation>
    </message>
    <message>
        <source>Import all playlists</source>
        <translation>Импорт всех плейлистов</translation>
    </message>
    <message>
        <source>it is a folder</source>
        <translation>это папка</translation>
    </message>
    <message>
        <source>the file is larger than 512 MiB</source>
        <translation>файл больше 512 МиБ</translation>
    </message>
    <message>
        <source>Export playlist</source>
        <translation>Экспорт плейлиста</translation>
    </message>
    <message>
        <source>Export all playlists</source>
        <translation>Экспорт всех плейлистов</translation>
    </message>
    <message>
        <source>Export failed</source>
        <translation>Ошибка экспорта</translation>
    </message>
    <message>
        <source>Failed to write: </source>
        <translation>Не удалось записать: </translation>
    </message>
</context>
<context>
    <name>PlaylistsWidget</name>
    <message>
        <source>Rename Playlist</source>
        <translation>Переименовать плейлист</translation>
    </message>
</context>
<context>
    <name>RestartLanguageDialog</name>
    <message>
        <source>Restart</source>
        <translation>Перезапуск</translation>
    </message>
    <message>
        <source>Language changes will take effect after restarting the application.

Restart now?</source>
        <translation>Смена языка вступит в силу после перезапуска приложения.

Перезапустить сейчас?</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Позже</translation>
    </message>
</context>
<context>
    <name>StateNotice</name>
    <message>
        <source>Saved state</source>
        <translation>Сохранённое состояние</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read. The damaged file was moved to %1, and the player starts afresh.</source>
        <translation>Не удалось прочитать сохранённые плейлисты, закладки и настройки. Повреждённый файл перемещён в %1, проигрыватель начинает заново.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read. A copy of them was kept in %1; the bookmarks and the place you stop at are saved as usual from now on.</source>
        <translation>Не удалось прочитать сохранённые закладки. Их копия сохранена в %1; закладки и место, где вы остановились, теперь сохраняются как обычно.</translation>
    </message>
    <message>
        <source>The saved playlists could not be read. A copy of them was kept in %1; the playlists are saved as usual from now on.</source>
        <translation>Не удалось прочитать сохранённые плейлисты. Их копия сохранена в %1; плейлисты теперь сохраняются как обычно.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read. A copy of it was kept in %1.</source>
        <translation>Не удалось прочитать часть сохранённого состояния. Её копия сохранена в %1.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read. The damaged file was moved to %1, and the state of the save before it was restored.</source>
        <translation>Не удалось прочитать сохранённые плейлисты, закладки и настройки. Повреждённый файл перемещён в %1, восстановлено состояние предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings was found damaged. It was moved to %1, and the player&apos;s present state was saved in its place.</source>
        <translation>Файл сохранённых плейлистов, закладок и настроек оказался повреждён. Он перемещён в %1, а на его место сохранено текущее состояние проигрывателя.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: a folder stands where their file %1 belongs. Move the folder away to have them saved again.</source>
        <translation>Плейлисты, закладки и настройки не сохраняются: на месте их файла %1 находится папка. Уберите эту папку, чтобы они снова сохранялись.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: a file stands where the folder %1 belongs.</source>
        <translation>Плейлисты, закладки и настройки не сохраняются: на месте папки %1 находится файл.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: the player may not read or write %1.</source>
        <translation>Плейлисты, закладки и настройки не сохраняются: у проигрывателя нет прав на чтение или запись %1.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: the folder %1 is on a read-only disk.</source>
        <translation>Плейлисты, закладки и настройки не сохраняются: папка %1 находится на диске, доступном только для чтения.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: their file %1 cannot be read or replaced (%2).</source>
        <translation>Плейлисты, закладки и настройки не сохраняются: их файл %1 не удаётся прочитать или заменить (%2).</translation>
    </message>
    <message>
        <source>The saved place to resume listening from could not be read and was left out.</source>
        <translation>Не удалось прочитать сохранённое место, с которого продолжить прослушивание; оно пропущено.</translation>
    </message>
    <message>
        <source>The saved playback settings could not be read; the player uses its default settings.</source>
        <translation>Не удалось прочитать сохранённые настройки воспроизведения; проигрыватель использует настройки по умолчанию.</translation>
    </message>
    <message>
        <source>The saved effects chain could not be read and was left out.</source>
        <translation>Не удалось прочитать сохранённую цепочку эффектов; она пропущена.</translation>
    </message>
    <message>
        <source>Everything else was read and is saved as usual; a copy of what was stored was kept in %1.</source>
        <translation>Всё остальное прочитано и сохраняется как обычно; копия сохранённого сохранена в %1.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read. A copy of them was kept in %1; the player uses its default settings.</source>
        <translation>Не удалось прочитать сохранённые настройки воспроизведения и цепочку эффектов. Их копия сохранена в %1; проигрыватель использует настройки по умолчанию.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read. A copy of them was kept in %1; the waveform uses its default settings.</source>
        <translation>Не удалось прочитать сохранённые настройки волны. Их копия сохранена в %1; волна использует настройки по умолчанию.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read. A copy of them was kept in %1.</source>
        <translation>Не удалось прочитать сохранённые настройки библиотеки книг. Их копия сохранена в %1.</translation>
    </message>
    <message numerus="yes">
        <source>Saved bookmarks that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>Не удалось прочитать %n сохранённую закладку; она пропущена.</numerusform>
            <numerusform>Не удалось прочитать %n сохранённые закладки; они пропущены.</numerusform>
            <numerusform>Не удалось прочитать %n сохранённых закладок; они пропущены.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved tracks that could not be read and were left out of their playlists: %n.</source>
        <translation>
            <numerusform>Не удалось прочитать %n сохранённый трек; он убран из своего плейлиста.</numerusform>
            <numerusform>Не удалось прочитать %n сохранённых трека; они убраны из своих плейлистов.</numerusform>
            <numerusform>Не удалось прочитать %n сохранённых треков; они убраны из своих плейлистов.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved entries that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>Не удалось прочитать %n сохранённую запись; она пропущена.</numerusform>
            <numerusform>Не удалось прочитать %n сохранённые записи; они пропущены.</numerusform>
            <numerusform>Не удалось прочитать %n сохранённых записей; они пропущены.</numerusform>
        </translation>
    </message>
    <message>
        <source>The saved playlists could not be read; those of the save before were restored.</source>
        <translation>Не удалось прочитать сохранённые плейлисты; восстановлены плейлисты предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read; those of the save before were restored.</source>
        <translation>Не удалось прочитать сохранённые закладки; восстановлены закладки предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read; those of the save before were restored.</source>
        <translation>Не удалось прочитать сохранённые настройки воспроизведения и цепочку эффектов; восстановлены настройки и цепочка предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read; those of the save before were restored.</source>
        <translation>Не удалось прочитать сохранённые настройки волны; восстановлены настройки предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read; those of the save before were restored.</source>
        <translation>Не удалось прочитать сохранённые настройки библиотеки книг; восстановлены настройки предыдущего сохранения.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read; that of the save before was restored.</source>
        <translation>Не удалось прочитать часть сохранённого состояния; эта часть восстановлена из предыдущего сохранения.</translation>
    </message>
    <message>
        <source>What could not be read could not be kept (%1).</source>
        <translation>Копию того, что не удалось прочитать, сохранить не получилось (%1).</translation>
    </message>
    <message>
        <source>A copy of what could not be read was kept in %1.</source>
        <translation>Копия того, что не удалось прочитать, сохранена в %1.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, %1, was missing, so the state of the save before it was restored.</source>
        <translation>Файл сохранённых плейлистов, закладок и настроек, %1, отсутствовал, поэтому восстановлено состояние предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, %1, could not be read, so the state of the save before it was restored.</source>
        <translation>Файл сохранённых плейлистов, закладок и настроек, %1, не удалось прочитать, поэтому восстановлено состояние предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, which could not be read at the start, can be read again. It was moved to %1, and the player&apos;s present state was saved in its place.</source>
        <translation>Файл сохранённых плейлистов, закладок и настроек, который не удалось прочитать при запуске, снова читается. Он перемещён в %1, а на его месте сохранено текущее состояние проигрывателя.</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read, and the state of the save before it was restored.</source>
        <translation>Не удалось прочитать сохранённые плейлисты, закладки и настройки, восстановлено состояние предыдущего сохранения.</translation>
    </message>
    <message>
        <source>The saved playlists could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не удалось прочитать сохранённые плейлисты: не хватило памяти. Они хранятся в том виде, в каком были сохранены, поэтому изменения в них до следующего запуска не сохраняются.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read for want of memory. They are kept as they were saved, so what changes in them, and the place you stop at, is not saved until the next start.</source>
        <translation>Не удалось прочитать сохранённые закладки: не хватило памяти. Они хранятся в том виде, в каком были сохранены, поэтому изменения в них и место, где вы остановитесь, не сохраняются до следующего запуска.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не удалось прочитать сохранённые настройки воспроизведения и цепочку эффектов: не хватило памяти. Они хранятся в том виде, в каком были сохранены, поэтому изменения в них до следующего запуска не сохраняются.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не удалось прочитать сохранённые настройки волны: не хватило памяти. Они хранятся в том виде, в каком были сохранены, поэтому изменения в них до следующего запуска не сохраняются.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не удалось прочитать сохранённые настройки библиотеки книг: не хватило памяти. Они хранятся в том виде, в каком были сохранены, поэтому изменения в них до следующего запуска не сохраняются.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read for want of memory. It is kept as it was saved, so what changes in it until the next start is not saved.</source>
        <translation>Не удалось прочитать часть сохранённого состояния: не хватило памяти. Она хранится в том виде, в каком была сохранена, поэтому изменения в ней до следующего запуска не сохраняются.</translation>
    </message>
    <message>
        <source>The saved output device is not among the output devices now; the player plays on the default device.</source>
        <translation>Сохранённого устройства вывода сейчас нет среди устройств вывода; плеер воспроизводит через устройство по умолчанию.</translation>
    </message>
</context>
<context>
    <name>TrackItemDelegate</name>
    <message>
        <source>Could not be played: %1</source>
        <translation>Не удалось воспроизвести: %1</translation>
    </message>
</context>
<context>
    <name>TransportAbstract</name>
    <message>
        <source>STOPPED</source>
        <translation>ОСТАНОВЛЕНО</translation>
    </message>
    <message>
        <source>Volume</source>
        <translation>Громкость</translation>
    </message>
    <message>
        <source>Back Volume</source>
        <translation>Фоновая громкость</translation>
    </message>
    <message>
        <source>Could not play the chapter: %1</source>
        <translation>Не удалось воспроизвести главу: %1</translation>
    </message>
    <message>
        <source>Could not play “%1”: %2</source>
        <translation>Не удалось воспроизвести «%1»: %2</translation>
    </message>
</context>
<context>
    <name>TransportService</name>
    <message>
        <source>There is no output device number %1; the output stays on %2.</source>
        <translation>Устройства вывода с номером %1 нет; вывод остаётся на %2.</translation>
    </message>
    <message>
        <source>the default device</source>
        <translation>устройстве по умолчанию</translation>
    </message>
    <message>
        <source>Could not open the online source: the server is unreachable or did not answer in time.</source>
        <translation>Не удалось открыть интернет-источник: сервер недоступен или истекло время ожидания.</translation>
    </message>
    <message>
        <source>Could not open the audio file</source>
        <translation>Не удалось открыть аудиофайл</translation>
    </message>
    <message>
        <source>Buffering...</source>
        <translation>Буферизация...</translation>
    </message>
    <message>
        <source>Could not cache this position</source>
        <translation>Не удалось докешировать позицию</translation>
    </message>
    <message>
        <source>transport error</source>
        <translation>ошибка воспроизведения</translation>
    </message>
    <message>
        <source>decoder error</source>
        <translation>ошибка декодера</translation>
    </message>
    <message>
        <source>Scanning…</source>
        <translation>Сканирование…</translation>
    </message>
    <message>
        <source>Scan error</source>
        <translation>Ошибка сканирования</translation>
    </message>
    <message numerus="yes">
        <source>Scan complete: %n plugins found; folders searched: %1</source>
        <translation>
            <numerusform>Сканирование завершено: найден %n плагин; просмотрены папки: %1</numerusform>
            <numerusform>Сканирование завершено: найдено %n плагина; просмотрены папки: %1</numerusform>
            <numerusform>Сканирование завершено: найдено %n плагинов; просмотрены папки: %1</numerusform>
        </translation>
    </message>
    <message>
        <source>the file is missing</source>
        <translation>файл отсутствует</translation>
    </message>
    <message>
        <source>the last %1 could not be decoded</source>
        <translation>последние %1 не удалось декодировать</translation>
    </message>
</context>
<context>
    <name>TrayContextMenu</name>
    <message>
        <source>CONTROLS</source>
        <translation>УПРАВЛЕНИЕ</translation>
    </message>
    <message>
        <source>mini-player controls</source>
        <translation>управление мини-плеером</translation>
    </message>
    <message>
        <source>Main window</source>
        <translation>Главное окно</translation>
    </message>
    <message>
        <source>Play</source>
        <translation>Воспроизвести</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Пауза</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>Предыдущий</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Следующий</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Стоп</translation>
    </message>
    <message>
        <source>Mini player</source>
        <translation>Мини-плеер</translation>
    </message>
    <message>
        <source>Web interface</source>
        <translation>Веб-интерфейс</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Выход</translation>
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
        <translation>Показать окно</translation>
    </message>
    <message>
        <source>Hide window</source>
        <translation>Скрыть окно</translation>
    </message>
</context>
<context>
    <name>UpdateController</name>
    <message>
        <source>Updates</source>
        <translation>Обновления</translation>
    </message>
    <message>
        <source>Update check is already running.</source>
        <translation>Проверка обновлений уже выполняется.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Проверка обновлений...</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Скрыть</translation>
    </message>
    <message>
        <source>Failed to check for updates:
{err}</source>
        <translation>Не удалось проверить обновления:
{err}</translation>
    </message>
    <message>
        <source>You already have the latest version ({version}).</source>
        <translation>У вас уже установлена последняя версия ({version}).</translation>
    </message>
    <message>
        <source>Vantoli {new_version} is available.</source>
        <translation>Доступна версия Vantoli {new_version}.</translation>
    </message>
    <message>
        <source>Installed version: {current_version}</source>
        <translation>Установленная версия: {current_version}</translation>
    </message>
    <message>
        <source>Build: {build_date}</source>
        <translation>Сборка: {build_date}</translation>
    </message>
    <message>
        <source>What&apos;s new:</source>
        <translation>Что нового:</translation>
    </message>
    <message>
        <source>Download and install</source>
        <translation>Скачать и установить</translation>
    </message>
    <message>
        <source>Open download page</source>
        <translation>Открыть страницу загрузки</translation>
    </message>
    <message>
        <source>Skip this version</source>
        <translation>Пропустить эту версию</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Позже</translation>
    </message>
    <message>
        <source>Update available</source>
        <translation>Доступно обновление</translation>
    </message>
    <message>
        <source>Downloading Vantoli {version}...</source>
        <translation>Загрузка Vantoli {version}...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Failed to download the update:
{err}</source>
        <translation>Не удалось загрузить обновление:
{err}</translation>
    </message>
    <message>
        <source>Install update</source>
        <translation>Установка обновления</translation>
    </message>
    <message>
        <source>The installer has been downloaded. Run it now? Vantoli will close before installation.</source>
        <translation>Установщик загружен. Запустить его сейчас? Перед установкой Vantoli закроется.</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Установить</translation>
    </message>
    <message>
        <source>Failed to start the installer.</source>
        <translation>Не удалось запустить установщик.</translation>
    </message>
    <message>
        <source>This build of Vantoli has no update address, so it cannot look for new versions.</source>
        <translation>В этой сборке Vantoli не задан адрес обновлений, поэтому она не может искать новые версии.</translation>
    </message>
</context>
<context>
    <name>VstScanService</name>
    <message numerus="yes">
        <source>Discovered %n candidates</source>
        <translation>
            <numerusform>Найден %n файл плагина</numerusform>
            <numerusform>Найдено %n файла плагинов</numerusform>
            <numerusform>Найдено %n файлов плагинов</numerusform>
        </translation>
    </message>
    <message>
        <source>[%1/%2] Probing: %3</source>
        <translation>[%1/%2] Проверка: %3</translation>
    </message>
</context>
<context>
    <name>VstWindow</name>
    <message>
        <source>Save preset</source>
        <translation>Сохранить пресет</translation>
    </message>
    <message>
        <source>VST2 Plugin</source>
        <translation>Плагин VST2</translation>
    </message>
    <message>
        <source>All files</source>
        <translation>Все файлы</translation>
    </message>
</context>
<context>
    <name>WaveContextMenu</name>
    <message>
        <source>Cache Size MB</source>
        <translation>Размер кэша, МБ</translation>
    </message>
    <message>
        <source>Wave Size</source>
        <translation>Размер волны</translation>
    </message>
    <message>
        <source>Load Chunk Size</source>
        <translation>Размер блока загрузки</translation>
    </message>
    <message>
        <source>Wave Animation</source>
        <translation>Анимация волны</translation>
    </message>
    <message>
        <source>Wave Animation Speed</source>
        <translation>Скорость анимации волны</translation>
    </message>
    <message>
        <source>WAVE SETTINGS</source>
        <translation>НАСТРОЙКИ ВОЛНЫ</translation>
    </message>
    <message>
        <source>track wave size / cache sizes / chunk load size</source>
        <translation>размер волны трека / размеры кэша / размер блока загрузки</translation>
    </message>
    <message>
        <source>Clear Cache</source>
        <translation>Очистить кэш</translation>
    </message>
</context>
<context>
    <name>vantoli</name>
    <message>
        <source>it did not take them in time</source>
        <translation>он не принял их вовремя</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>неизвестная ошибка</translation>
    </message>
    <message>
        <source>the files could not be handed to the running instance</source>
        <translation>не удалось передать файлы запущенному экземпляру</translation>
    </message>
    <message>
        <source>DISPLAY is not set</source>
        <translation>переменная DISPLAY не задана</translation>
    </message>
    <message>
        <source>cannot connect to %1</source>
        <translation>не удаётся подключиться к %1</translation>
    </message>
    <message>
        <source>Vantoli: the desktop window needs a display (%1). Start it in a graphical session, or with --ui web to control playback from a browser.</source>
        <translation>Vantoli: окну программы нужен дисплей (%1). Запустите её в графическом сеансе или с --ui web, чтобы управлять воспроизведением из браузера.</translation>
    </message>
    <message>
        <source>Vantoli: the desktop window is open (closing it quits the program).</source>
        <translation>Vantoli: окно программы открыто (его закрытие завершает программу).</translation>
    </message>
    <message>
        <source>it was quitting and did not end in time</source>
        <translation>он завершал работу и не закрылся вовремя</translation>
    </message>
    <message>
        <source>the request is larger than it takes</source>
        <translation>запрос больше, чем он принимает</translation>
    </message>
</context>
<context>
    <name>vantoli::CommandLine</name>
    <message>
        <source>An audiobook player. A FILE is an audio file, a folder, a playlist file (M3U, M3U8,
PLS, XSPF, CUE) or the http(s) address of a chapter. When the program already
runs, a second start hands its files to it and ends.
</source>
        <translation>Проигрыватель аудиокниг. FILE — это аудиофайл, папка, файл плейлиста (M3U, M3U8,
PLS, XSPF, CUE) или http(s)-адрес главы. Если программа уже запущена,
второй запуск передаёт ей свои файлы и завершается.
</translation>
    </message>
    <message>
        <source>positional arguments:
</source>
        <translation>позиционные аргументы:
</translation>
    </message>
    <message>
        <source>files or folders that exist, played as with --play_file when no
                        file option is given
</source>
        <translation>существующие файлы или папки; без файловой опции играются как
                        с --play_file
</translation>
    </message>
    <message>
        <source>options:
</source>
        <translation>параметры:
</translation>
    </message>
    <message>
        <source>show this help message and exit
</source>
        <translation>показать эту справку и выйти
</translation>
    </message>
    <message>
        <source>the desktop window (qt), the browser remote (web) or both
                        (default: qt)
</source>
        <translation>окно программы (qt), пульт в браузере (web) или оба
                        (по умолчанию: qt)
</translation>
    </message>
    <message>
        <source>address the browser remote listens on (default: 0.0.0.0, every
                        network; 127.0.0.1 keeps it to this machine)
</source>
        <translation>адрес, на котором слушает пульт в браузере (по умолчанию:
                        0.0.0.0, все сети; 127.0.0.1 — только этот компьютер)
</translation>
    </message>
    <message>
        <source>port of the browser remote (default: 8765)
</source>
        <translation>порт пульта в браузере (по умолчанию: 8765)
</translation>
    </message>
    <message>
        <source>Clear Default playlist, add files and play from first
</source>
        <translation>Очистить плейлист Default, добавить файлы и играть с первого
</translation>
    </message>
    <message>
        <source>Create new playlist, add files and play from first
</source>
        <translation>Создать новый плейлист, добавить файлы и играть с первого
</translation>
    </message>
    <message>
        <source>Add files to active playlist and play from first added
</source>
        <translation>Добавить файлы в активный плейлист и играть с первого добавленного
</translation>
    </message>
    <message>
        <source>vantoli: warning: unknown option %1 is ignored (--help lists the options)</source>
        <translation>vantoli: предупреждение: неизвестный параметр %1 пропущен (--help перечисляет параметры)</translation>
    </message>
</context>
</TS>
