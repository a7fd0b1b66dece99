<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="uk_UA">
<context>
    <name>AboutForm</name>
    <message>
        <source>About</source>
        <translation>Про програму</translation>
    </message>
    <message>
        <source>Version: 0.0.1</source>
        <translation>Версія: 0.0.1</translation>
    </message>
    <message>
        <source>Build: 2026-02-14</source>
        <translation>Збірка: 2026-02-14</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;An audiobook player.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Програвач аудіокниг.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;A unique feature: separate control of background music and narrator volume (for compatible books). VST2 plugins support.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Унікальна можливість: окрема гучність фонової музики та голосу читця (для сумісних книг). Підтримка плагінів VST2.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Links:</source>
        <translation>Посилання:</translation>
    </message>
    <message>
        <source>License:</source>
        <translation>Ліцензія:</translation>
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
        <translation>Розробники Vantoli</translation>
    </message>
    <message>
        <source>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Huge thanks to the Dunvik team and community for the ideas, feedback, and support. And a special thank-you to Alex Example for helping with the design, testing, and always being there to support the project.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</source>
        <translation>&lt;html&gt;&lt;head/&gt;&lt;body&gt;&lt;p&gt;Величезна дяка команді та спільноті Dunvik за ідеї, відгуки та підтримку. І окрема подяка Alex Example за допомогу з дизайном, тестуванням і за те, що завжди підтримує проєкт.&lt;/p&gt;&lt;/body&gt;&lt;/html&gt;</translation>
    </message>
    <message>
        <source>Copied to clipboard</source>
        <translation>Скопійовано до буфера обміну</translation>
    </message>
    <message>
        <source>See the license file that came with this copy</source>
        <translation>Див. файл ліцензії, що постачається з цією копією</translation>
    </message>
    <message>
        <source>Support the project</source>
        <translation>Підтримати проєкт</translation>
    </message>
    <message>
        <source>If you like the player and would like to support its development or help its author, you can do so through the details below.</source>
        <translation>Якщо вам подобається плеєр і ви хочете підтримати його розвиток або допомогти авторові, це можна зробити за реквізитами нижче.</translation>
    </message>
    <message>
        <source>A nickname or any other note you leave with a donation will be shown in the player with personal thanks.

Thank you!</source>
        <translation>Нік або іншу примітку, залишену разом із пожертвою, плеєр покаже з особистою подякою.

Дякуємо!</translation>
    </message>
</context>
<context>
    <name>AboutWindow</name>
    <message>
        <source>About</source>
        <translation>Про програму</translation>
    </message>
</context>
<context>
    <name>AddNotice</name>
    <message>
        <source>Not added</source>
        <translation>Не додано</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>This could not be opened and was not added:</source>
        <translation>Не вдалося відкрити, тому не додано:</translation>
    </message>
    <message>
        <source>These could not be opened and were not added:</source>
        <translation>Не вдалося відкрити, тому не додані:</translation>
    </message>
    <message numerus="yes">
        <source>and %n more</source>
        <translation>
            <numerusform>і ще %n</numerusform>
            <numerusform>і ще %n</numerusform>
            <numerusform>і ще %n</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 (its name cannot be read in this system&apos;s file names)</source>
        <translation>%1 (ім’я не читається в кодуванні імен файлів цієї системи)</translation>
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
        <translation>Виберіть теку для збереження книги (у ній буде створено нову теку «Автор - Книга»)</translation>
    </message>
</context>
<context>
    <name>BookLibraryWindow</name>
    <message>
        <source>Search…</source>
        <translation>Пошук…</translation>
    </message>
    <message>
        <source>Add to current playlist</source>
        <translation>Додати до поточного плейлиста</translation>
    </message>
    <message>
        <source>Add to new playlist</source>
        <translation>Додати до нового плейлиста</translation>
    </message>
    <message>
        <source>Download to new playlist</source>
        <translation>Завантажити в новий плейлист</translation>
    </message>
    <message>
        <source>Close on add</source>
        <translation>Закрити після додавання</translation>
    </message>
</context>
<context>
    <name>BookWindow</name>
    <message>
        <source>Downloading...</source>
        <translation>Завантаження...</translation>
    </message>
    <message>
        <source>Cancelling...</source>
        <translation>Скасування...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Не вдалося завантажити</translation>
    </message>
    <message>
        <source>Author</source>
        <translation>Автор</translation>
    </message>
    <message>
        <source>Genres</source>
        <translation>Жанри</translation>
    </message>
    <message>
        <source>Chapters</source>
        <translation>Розділи</translation>
    </message>
    <message>
        <source>Reader</source>
        <translation>Читець</translation>
    </message>
    <message>
        <source>Duration</source>
        <translation>Тривалість</translation>
    </message>
    <message>
        <source>Annotation</source>
        <translation>Анотація</translation>
    </message>
    <message>
        <source>Cover artist</source>
        <translation>Художник обкладинки</translation>
    </message>
    <message>
        <source>Sound</source>
        <translation>Звук</translation>
    </message>
    <message>
        <source>Page</source>
        <translation>Сторінка</translation>
    </message>
    <message>
        <source>Group by authors</source>
        <translation>За авторами</translation>
    </message>
    <message>
        <source>Group by genres</source>
        <translation>За жанрами</translation>
    </message>
    <message>
        <source>(unknown)</source>
        <translation>(невідомо)</translation>
    </message>
    <message>
        <source>(no genre)</source>
        <translation>(без жанру)</translation>
    </message>
    <message>
        <source>Not provided</source>
        <translation>Не вказано</translation>
    </message>
    <message>
        <source>No book selected</source>
        <translation>Книгу не вибрано</translation>
    </message>
    <message>
        <source>The catalogue file is larger than %1 MiB and was not read.</source>
        <translation>Файл каталогу більший за %1 МіБ і не був прочитаний.</translation>
    </message>
    <message>
        <source>The downloaded catalogue is larger than %1 MiB; the library keeps the catalogue it had.</source>
        <translation>Завантажений каталог більший за %1 МіБ; у бібліотеці лишається попередній каталог.</translation>
    </message>
    <message>
        <source>The catalogue file is nested more than %1 levels deep and was not read.</source>
        <translation>Файл каталогу вкладений глибше ніж на %1 рівнів і не був прочитаний.</translation>
    </message>
    <message>
        <source>The downloaded catalogue is nested more than %1 levels deep; the library keeps the catalogue it had.</source>
        <translation>Завантажений каталог вкладений глибше ніж на %1 рівнів; у бібліотеці лишається попередній каталог.</translation>
    </message>
    <message>
        <source>The catalogue download sent nothing for %1 s; the library keeps the catalogue it had.</source>
        <translation>Завантаження каталогу нічого не надсилало %1 с; у бібліотеці лишається попередній каталог.</translation>
    </message>
    <message>
        <source>A book catalogue was refused.</source>
        <translation>Каталог книг відхилено.</translation>
    </message>
</context>
<context>
    <name>BookmarksWidget</name>
    <message>
        <source>Today</source>
        <translation>Сьогодні</translation>
    </message>
    <message>
        <source>Yesterday</source>
        <translation>Учора</translation>
    </message>
    <message numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>%n день тому</numerusform>
            <numerusform>%n дні тому</numerusform>
            <numerusform>%n днів тому</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>CoordinatorService</name>
    <message>
        <source>Track not found</source>
        <translation>Трек не знайдено</translation>
    </message>
    <message>
        <source>Track resolution timeout</source>
        <translation>Трек не знайдено вчасно</translation>
    </message>
    <message>
        <source>Bookmark resolution timeout</source>
        <translation>Закладку не знайдено вчасно</translation>
    </message>
    <message>
        <source>Bookmark has no playlist/track</source>
        <translation>Закладка не має плейлиста або треку</translation>
    </message>
</context>
<context>
    <name>CoverMenuItem</name>
    <message>
        <source>COVER</source>
        <translation>ОБКЛАДИНКА</translation>
    </message>
    <message>
        <source>default cover when metadata is missing</source>
        <translation>обкладинка за замовчуванням, коли у файлі її немає</translation>
    </message>
    <message>
        <source>Choose cover from disk…</source>
        <translation>Вибрати обкладинку на диску…</translation>
    </message>
</context>
<context>
    <name>DialogPage</name>
    <message>
        <source>Type name…</source>
        <translation>Введіть назву…</translation>
    </message>
    <message>
        <source>CENCEL</source>
        <translation>СКАСУВАТИ</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>CANCEL</source>
        <translation>СКАСУВАТИ</translation>
    </message>
    <message>
        <source>CHOOSE</source>
        <translation>ВИБРАТИ</translation>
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
        <translation>Еквалайзер за замовчуванням не знайдено.</translation>
    </message>
    <message>
        <source>Download the free VST2 equalizer %1 from its maker&apos;s web site?</source>
        <translation>Завантажити безкоштовний VST2-еквалайзер %1 із сайту його розробника?</translation>
    </message>
    <message>
        <source>You can also choose a VST2 plugin of your own.</source>
        <translation>Можна також вибрати власний VST2-плагін.</translation>
    </message>
    <message>
        <source>Equalizer not found</source>
        <translation>Еквалайзер не знайдено</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>Завантажити</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message>
        <source>Choose plugin</source>
        <translation>Вибрати плагін</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Завантаження...</translation>
    </message>
    <message>
        <source>Download failed</source>
        <translation>Помилка завантаження</translation>
    </message>
    <message>
        <source>Choose default equalizer</source>
        <translation>Виберіть еквалайзер за замовчуванням</translation>
    </message>
    <message>
        <source>VST plugin (*.so);;All files (*)</source>
        <translation>VST-плагін (*.so);;Усі файли (*)</translation>
    </message>
</context>
<context>
    <name>HostlingsWindow</name>
    <message>
        <source>VST2 CHAIN</source>
        <translation>ЛАНЦЮЖОК VST2</translation>
    </message>
    <message>
        <source>INSTALLED PLUGINS:</source>
        <translation>ВСТАНОВЛЕНІ ПЛАГІНИ:</translation>
    </message>
    <message>
        <source>CHAIN PLUGINS:</source>
        <translation>ПЛАГІНИ ЛАНЦЮЖКА:</translation>
    </message>
    <message>
        <source>NAME</source>
        <translation>НАЗВА</translation>
    </message>
    <message>
        <source>RESCAN</source>
        <translation>ОНОВИТИ</translation>
    </message>
    <message>
        <source>Open plugin from disk</source>
        <translation>Відкрити плагін з диска</translation>
    </message>
    <message>
        <source>Remove selected plugin</source>
        <translation>Прибрати вибраний плагін</translation>
    </message>
    <message>
        <source>move up selected plugin</source>
        <translation>перемістити вибраний плагін вище</translation>
    </message>
    <message>
        <source>move down selected plugin</source>
        <translation>перемістити вибраний плагін нижче</translation>
    </message>
    <message>
        <source>Clear plugin chain</source>
        <translation>Очистити ланцюжок плагінів</translation>
    </message>
</context>
<context>
    <name>InternetCacheSettings</name>
    <message>
        <source>Internet cache settings</source>
        <translation>Налаштування інтернет-кешу</translation>
    </message>
    <message>
        <source>Maximum total size:</source>
        <translation>Максимальний загальний розмір:</translation>
    </message>
    <message>
        <source>days</source>
        <translation>дн.</translation>
    </message>
    <message>
        <source>Delete if unused for:</source>
        <translation>Видаляти, якщо не використовується:</translation>
    </message>
    <message>
        <source>Currently cached:</source>
        <translation>Зараз у кеші:</translation>
    </message>
    <message>
        <source>Clear all audio cache</source>
        <translation>Очистити весь аудіокеш</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Зберегти</translation>
    </message>
    <message>
        <source>Clear audio cache</source>
        <translation>Очистити аудіокеш</translation>
    </message>
    <message>
        <source>Delete all cached audio data? A file that is currently in use may remain until playback stops.</source>
        <translation>Видалити всі кешовані аудіодані? Файл, що зараз використовується, може залишитися до зупинки відтворення.</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистити</translation>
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
        <translation>Про програму</translation>
    </message>
    <message>
        <source>Open FX window</source>
        <translation>Відкрити вікно ефектів</translation>
    </message>
    <message>
        <source>Select audiodevice</source>
        <translation>Вибрати аудіопристрій</translation>
    </message>
    <message>
        <source>Minimize window</source>
        <translation>Згорнути вікно</translation>
    </message>
    <message>
        <source>Maximize window</source>
        <translation>Розгорнути вікно</translation>
    </message>
    <message>
        <source>Close window</source>
        <translation>Закрити вікно</translation>
    </message>
    <message>
        <source>playing track info</source>
        <translation>відомості про трек, що звучить</translation>
    </message>
    <message>
        <source>Vantoli, the audiobook player written by the Vantoli developers</source>
        <translation>Vantoli — програвач аудіокниг від розробників Vantoli</translation>
    </message>
    <message>
        <source>Track info</source>
        <translation>Відомості про трек</translation>
    </message>
    <message>
        <source>Play previously track</source>
        <translation>Грати попередній трек</translation>
    </message>
    <message>
        <source>Stop playing and reset position</source>
        <translation>Зупинити й скинути позицію</translation>
    </message>
    <message>
        <source>Play from start of track</source>
        <translation>Грати з початку треку</translation>
    </message>
    <message>
        <source>Pause / Resume</source>
        <translation>Пауза / продовжити</translation>
    </message>
    <message>
        <source>Play next track</source>
        <translation>Грати наступний трек</translation>
    </message>
    <message>
        <source>Main volume</source>
        <translation>Основна гучність</translation>
    </message>
    <message>
        <source>Main volume slider</source>
        <translation>Повзунок основної гучності</translation>
    </message>
    <message>
        <source>Backsound volume</source>
        <translation>Гучність фонової пари</translation>
    </message>
    <message>
        <source>Backsound volume slider</source>
        <translation>Повзунок гучності фонової пари</translation>
    </message>
    <message>
        <source>Play order</source>
        <translation>Порядок відтворення</translation>
    </message>
    <message>
        <source>Play state on end playlist</source>
        <translation>Що робити наприкінці плейлиста</translation>
    </message>
    <message>
        <source>Open EQ</source>
        <translation>Відкрити еквалайзер</translation>
    </message>
    <message>
        <source>EQ</source>
        <translation>Еквалайзер</translation>
    </message>
    <message>
        <source>Album/Track image</source>
        <translation>Обкладинка альбому/треку</translation>
    </message>
    <message>
        <source>Add bookmark from current track position</source>
        <translation>Додати закладку на поточній позиції треку</translation>
    </message>
    <message>
        <source>Clear bookmarks</source>
        <translation>Очистити закладки</translation>
    </message>
    <message>
        <source>Search in bookmarks</source>
        <translation>Пошук у закладках</translation>
    </message>
    <message>
        <source>Search...</source>
        <translation>Пошук...</translation>
    </message>
    <message>
        <source>Add files to playlist</source>
        <translation>Додати файли до плейлиста</translation>
    </message>
    <message>
        <source>Clear all in playlist</source>
        <translation>Очистити весь плейлист</translation>
    </message>
    <message>
        <source>Clear playlist files</source>
        <translation>Прибрати файли з плейлиста</translation>
    </message>
    <message>
        <source>Playlists operations</source>
        <translation>Дії з плейлистами</translation>
    </message>
    <message>
        <source>Sorting tracks mode</source>
        <translation>Порядок сортування треків</translation>
    </message>
    <message>
        <source>Search in playlist</source>
        <translation>Пошук у плейлисті</translation>
    </message>
</context>
<context>
    <name>MainMenuButtonMenu</name>
    <message>
        <source>Default</source>
        <translation>Стандартна</translation>
    </message>
    <message>
        <source>Light theme</source>
        <translation>Світла тема</translation>
    </message>
    <message>
        <source>Dark theme</source>
        <translation>Темна тема</translation>
    </message>
    <message>
        <source>Custom theme</source>
        <translation>Власна тема</translation>
    </message>
    <message>
        <source>Русский</source>
        <translation>Русский (російська)</translation>
    </message>
    <message>
        <source>Українська</source>
        <translation>Українська</translation>
    </message>
    <message>
        <source>Deutsch</source>
        <translation>Deutsch (німецька)</translation>
    </message>
    <message>
        <source>English</source>
        <translation>English (англійська)</translation>
    </message>
    <message>
        <source>Web interface</source>
        <translation>Веб-інтерфейс</translation>
    </message>
    <message>
        <source>VST Plugins</source>
        <translation>VST-плагіни</translation>
    </message>
    <message>
        <source>Internet cache settings</source>
        <translation>Налаштування інтернет-кешу</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Перевірити оновлення</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Про програму</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Вихід</translation>
    </message>
    <message>
        <source>MENU</source>
        <translation>МЕНЮ</translation>
    </message>
    <message>
        <source>styles / languages / about</source>
        <translation>теми / мови / про програму</translation>
    </message>
    <message>
        <source>Styles</source>
        <translation>Теми</translation>
    </message>
    <message>
        <source>Languages</source>
        <translation>Мови</translation>
    </message>
    <message>
        <source>Failed to start Web UI: {err}</source>
        <translation>Не вдалося запустити веб-інтерфейс: {err}</translation>
    </message>
    <message>
        <source>Restart</source>
        <translation>Перезапуск</translation>
    </message>
    <message>
        <source>The program could not be restarted. The new language applies at the next start.</source>
        <translation>Не вдалося перезапустити програму. Нова мова застосується під час наступного запуску.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>Гаразд</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>%1 is a folder, not a style sheet</source>
        <translation>%1 — це тека, а не таблиця стилів</translation>
    </message>
    <message>
        <source>%1 is not UTF-8 text</source>
        <translation>%1 не є текстом у UTF-8</translation>
    </message>
    <message>
        <source>Open custom style</source>
        <translation>Відкрити власний стиль</translation>
    </message>
    <message>
        <source>Style error</source>
        <translation>Помилка стилю</translation>
    </message>
    <message>
        <source>Unknow</source>
        <translation>Невідомо</translation>
    </message>
    <message>
        <source>%1 is not a regular file, so it is not read as a style sheet</source>
        <translation>%1 — не звичайний файл, тому він не читається як таблиця стилів</translation>
    </message>
    <message>
        <source>%1 is larger than %2 MiB, the most a style sheet may be, so it is not read</source>
        <translation>%1 більший за %2 МіБ — це найбільший розмір таблиці стилів, тому файл не читається</translation>
    </message>
</context>
<context>
    <name>MainWindowMenu</name>
    <message>
        <source>RESCAN</source>
        <translation>ОНОВИТИ</translation>
    </message>
    <message>
        <source>AUDIO DEVICES</source>
        <translation>АУДІОПРИСТРОЇ</translation>
    </message>
    <message>
        <source>select device to play</source>
        <translation>виберіть пристрій відтворення</translation>
    </message>
    <message>
        <source>BACKENDS</source>
        <translation>БЕКЕНДИ</translation>
    </message>
    <message>
        <source>select audio-backend for decoding and play</source>
        <translation>виберіть аудіобекенд для декодування й відтворення</translation>
    </message>
    <message>
        <source>PLAY BEHAVIOR</source>
        <translation>ПОВЕДІНКА ВІДТВОРЕННЯ</translation>
    </message>
    <message>
        <source>Playlist end - Stop</source>
        <translation>Кінець плейлиста - стоп</translation>
    </message>
    <message>
        <source>Playlist end - Next playlist</source>
        <translation>Кінець плейлиста - наступний плейлист</translation>
    </message>
    <message>
        <source>Playlist end - Repeat playlist</source>
        <translation>Кінець плейлиста - повтор плейлиста</translation>
    </message>
    <message>
        <source>Repeat current track</source>
        <translation>Повтор поточного треку</translation>
    </message>
    <message>
        <source>PLAY ORDER</source>
        <translation>ПОРЯДОК ВІДТВОРЕННЯ</translation>
    </message>
    <message>
        <source>Sequential</source>
        <translation>По черзі</translation>
    </message>
    <message>
        <source>Shuffle</source>
        <translation>Випадково</translation>
    </message>
    <message>
        <source>ADD SOURSE</source>
        <translation>ДОДАТИ ДЖЕРЕЛО</translation>
    </message>
    <message>
        <source>select files, folder or URL</source>
        <translation>виберіть файли, теку або URL</translation>
    </message>
    <message>
        <source>Add Files</source>
        <translation>Додати файли</translation>
    </message>
    <message>
        <source>Add Folder</source>
        <translation>Додати теку</translation>
    </message>
    <message>
        <source>Add URL/Radio</source>
        <translation>Додати URL/радіо</translation>
    </message>
    <message>
        <source>Online Dunvik Book Library</source>
        <translation>Онлайн-бібліотека книг Dunvik</translation>
    </message>
    <message>
        <source>REMOVE</source>
        <translation>ВИДАЛИТИ</translation>
    </message>
    <message>
        <source>clear/select/unselect</source>
        <translation>очистити/виділені/невиділені</translation>
    </message>
    <message>
        <source>Clear Playlist</source>
        <translation>Очистити плейлист</translation>
    </message>
    <message>
        <source>Remove Selected</source>
        <translation>Видалити виділені</translation>
    </message>
    <message>
        <source>Remove Unselected</source>
        <translation>Видалити невиділені</translation>
    </message>
    <message>
        <source>PLAYLIST&apos;S</source>
        <translation>ПЛЕЙЛИСТИ</translation>
    </message>
    <message>
        <source>add/remove/clear/export/import</source>
        <translation>додати/видалити/очистити/експорт/імпорт</translation>
    </message>
    <message>
        <source>Create New Playlist</source>
        <translation>Створити новий плейлист</translation>
    </message>
    <message>
        <source>Open Playlist</source>
        <translation>Відкрити плейлист</translation>
    </message>
    <message>
        <source>Save Playlist</source>
        <translation>Зберегти плейлист</translation>
    </message>
    <message>
        <source>Close Playlist</source>
        <translation>Закрити плейлист</translation>
    </message>
    <message>
        <source>Close Playlist&apos;s to the right</source>
        <translation>Закрити плейлисти праворуч</translation>
    </message>
    <message>
        <source>Close All Playlist&apos;s</source>
        <translation>Закрити всі плейлисти</translation>
    </message>
    <message>
        <source>Import Playlist&apos;s</source>
        <translation>Імпорт плейлистів</translation>
    </message>
    <message>
        <source>Export All Playlist&apos;s</source>
        <translation>Експорт усіх плейлистів</translation>
    </message>
    <message>
        <source>SORT TRACKS</source>
        <translation>СОРТУВАННЯ ТРЕКІВ</translation>
    </message>
    <message>
        <source>sort mode for active playlist</source>
        <translation>режим сортування активного плейлиста</translation>
    </message>
    <message>
        <source>Manual</source>
        <translation>Вручну</translation>
    </message>
    <message>
        <source>By Track Number</source>
        <translation>За номером треку</translation>
    </message>
    <message>
        <source>By Artist</source>
        <translation>За виконавцем</translation>
    </message>
    <message>
        <source>By Title</source>
        <translation>За назвою</translation>
    </message>
    <message>
        <source>By Name</source>
        <translation>За ім’ям файлу</translation>
    </message>
    <message>
        <source>By Folder + Name</source>
        <translation>За текою та ім’ям</translation>
    </message>
    <message>
        <source>Play  (Enter)</source>
        <translation>Відтворити  (Enter)</translation>
    </message>
    <message>
        <source>Open file source folder</source>
        <translation>Відкрити теку файлу</translation>
    </message>
    <message>
        <source>Add to bookmark</source>
        <translation>Додати до закладок</translation>
    </message>
    <message>
        <source>Clear Internet Cache for Playlist</source>
        <translation>Очистити інтернет-кеш плейлиста</translation>
    </message>
    <message>
        <source>Sort</source>
        <translation>Сортування</translation>
    </message>
    <message>
        <source>Rename Playlist</source>
        <translation>Перейменувати плейлист</translation>
    </message>
    <message>
        <source>Clear playlist cache</source>
        <translation>Очистити кеш плейлиста</translation>
    </message>
    <message>
        <source>Delete cached audio for every online chapter in this playlist?</source>
        <translation>Видалити кешоване аудіо всіх онлайн-розділів цього плейлиста?</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message>
        <source>Clear</source>
        <translation>Очистити</translation>
    </message>
    <message numerus="yes">
        <source>Playlist cache cleared: %n files, {size:.1f} MB</source>
        <translation>
            <numerusform>Кеш плейлиста очищено: %n файл, {size:.1f} МБ</numerusform>
            <numerusform>Кеш плейлиста очищено: %n файли, {size:.1f} МБ</numerusform>
            <numerusform>Кеш плейлиста очищено: %n файлів, {size:.1f} МБ</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MiniPlayerWindow</name>
    <message>
        <source>Play</source>
        <translation>Відтворити</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Пауза</translation>
    </message>
    <message>
        <source>Hide mini player</source>
        <translation>Сховати мініплеєр</translation>
    </message>
    <message>
        <source>Show main window</source>
        <translation>Показати головне вікно</translation>
    </message>
    <message>
        <source>Close player</source>
        <translation>Закрити плеєр</translation>
    </message>
</context>
<context>
    <name>MultiPlaylistsWidget</name>
    <message numerus="yes">
        <source>%n tracks</source>
        <translation>
            <numerusform>%n трек</numerusform>
            <numerusform>%n треки</numerusform>
            <numerusform>%n треків</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MyContext</name>
    <message>
        <source>LAST PLAYING</source>
        <translation>ОСТАННЄ ПРОСЛУХОВУВАННЯ</translation>
    </message>
    <message>
        <source>Widget</source>
        <translation>Віджет</translation>
    </message>
    <message>
        <source>objectName</source>
        <translation>Ім&apos;я об&apos;єкта</translation>
    </message>
    <message>
        <source>It is a folder, not a file.</source>
        <translation>Це тека, а не файл.</translation>
    </message>
    <message>
        <source>It is not UTF-8 text.</source>
        <translation>Це не текст у UTF-8.</translation>
    </message>
    <message>
        <source>Qt Style Editor + Preview + Inspector</source>
        <translation>Редактор стилів Qt + перегляд + інспектор</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Застосувати</translation>
    </message>
    <message>
        <source>Open default</source>
        <translation>Відкрити стандартний</translation>
    </message>
    <message>
        <source>Open...</source>
        <translation>Відкрити...</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Зберегти</translation>
    </message>
    <message>
        <source>Save as...</source>
        <translation>Зберегти як...</translation>
    </message>
    <message>
        <source>Preview:</source>
        <translation>Перегляд:</translation>
    </message>
    <message>
        <source>Insert selector</source>
        <translation>Вставити селектор</translation>
    </message>
    <message>
        <source>Insert scoped selector for the selected widget</source>
        <translation>Вставити селектор з областю для вибраного віджета</translation>
    </message>
    <message>
        <source>Widget tree</source>
        <translation>Дерево віджетів</translation>
    </message>
    <message>
        <source>Selection info / selector</source>
        <translation>Відомості про вибране / селектор</translation>
    </message>
    <message>
        <source>Default</source>
        <translation>Стандартний</translation>
    </message>
    <message>
        <source>Qt Style Editor</source>
        <translation>Редактор стилів Qt</translation>
    </message>
    <message>
        <source>Unsaved changes</source>
        <translation>Незбережені зміни</translation>
    </message>
    <message>
        <source>The default style has unsaved changes.
The default file must not be overwritten.

Do you want to save changes to a user file?</source>
        <translation>У стандартному стилі є незбережені зміни.
Стандартний файл не можна перезаписувати.

Зберегти зміни у файл користувача?</translation>
    </message>
    <message>
        <source>Do you want to save your changes?</source>
        <translation>Зберегти зміни?</translation>
    </message>
    <message>
        <source>Don&apos;t save</source>
        <translation>Не зберігати</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message>
        <source>The style file could not be opened:
%1

%2</source>
        <translation>Не вдалося відкрити файл стилю:
%1

%2</translation>
    </message>
    <message>
        <source>Open error</source>
        <translation>Помилка відкриття</translation>
    </message>
    <message>
        <source>Open style</source>
        <translation>Відкрити стиль</translation>
    </message>
    <message>
        <source>QSS/CSS (*.qss *.css);;All files (*)</source>
        <translation>QSS/CSS (*.qss *.css);;Усі файли (*)</translation>
    </message>
    <message>
        <source>Save error</source>
        <translation>Помилка збереження</translation>
    </message>
    <message>
        <source>Save style as...</source>
        <translation>Зберегти стиль як...</translation>
    </message>
    <message>
        <source>QSS (*.qss);;CSS (*.css);;All files (*)</source>
        <translation>QSS (*.qss);;CSS (*.css);;Усі файли (*)</translation>
    </message>
    <message>
        <source>It is not a regular file, so it is not read.</source>
        <translation>Це не звичайний файл, тому він не читається.</translation>
    </message>
    <message>
        <source>It is larger than %1 MiB, the most a style sheet may be, so it is not read.</source>
        <translation>Файл більший за %1 МіБ — це найбільший розмір таблиці стилів, тому він не читається.</translation>
    </message>
</context>
<context>
    <name>PeekContextMenu</name>
    <message>
        <source>Slow</source>
        <translation>Повільно</translation>
    </message>
    <message>
        <source>Medium</source>
        <translation>Середньо</translation>
    </message>
    <message>
        <source>Fast</source>
        <translation>Швидко</translation>
    </message>
    <message>
        <source>Integral</source>
        <translation>Інтегральне</translation>
    </message>
    <message>
        <source>Short</source>
        <translation>Коротке</translation>
    </message>
    <message>
        <source>Momentary</source>
        <translation>Миттєве</translation>
    </message>
    <message>
        <source>Indicator height</source>
        <translation>Висота індикатора</translation>
    </message>
    <message>
        <source>Scale</source>
        <translation>Шкала</translation>
    </message>
    <message>
        <source>RMS window</source>
        <translation>Вікно RMS</translation>
    </message>
    <message>
        <source>RMS response (Attack/Release)</source>
        <translation>Відгук RMS (атака/спад)</translation>
    </message>
    <message>
        <source>PEAK response (Attack/Release)</source>
        <translation>Відгук піків (атака/спад)</translation>
    </message>
    <message>
        <source>SIGNAL METER SETTINGS</source>
        <translation>НАЛАШТУВАННЯ ІНДИКАТОРА СИГНАЛУ</translation>
    </message>
    <message>
        <source>signal meter size/scale/response</source>
        <translation>розмір/шкала/відгук індикатора</translation>
    </message>
    <message>
        <source>Enabled</source>
        <translation>Увімкнено</translation>
    </message>
</context>
<context>
    <name>PlaylistContextMenu</name>
    <message>
        <source>TRACK ACTIONS</source>
        <translation>ДІЇ З ТРЕКОМ</translation>
    </message>
    <message>
        <source>track manipulations</source>
        <translation>операції з треками</translation>
    </message>
    <message>
        <source>Rescan all tag metadata</source>
        <translation>Перечитати всі теги</translation>
    </message>
</context>
<context>
    <name>PlaylistsViewAdapter</name>
    <message>
        <source>Add media / playlist files</source>
        <translation>Додати медіафайли / плейлисти</translation>
    </message>
    <message>
        <source>Add folder</source>
        <translation>Додати теку</translation>
    </message>
    <message>
        <source>Add URL or Radio Station</source>
        <translation>Додати URL або радіостанцію</translation>
    </message>
    <message>
        <source>Open playlist</source>
        <translation>Відкрити плейлист</translation>
    </message>
    <message>
        <source>Import &apos;%1&apos; failed - %2</source>
        <translation>Не вдалося імпортувати «%1» - %2</translation>
    </message>
    <message>
        <source>Import all playlists</source>
        <translation>Імпорт усіх плейлистів</translation>
    </message>
    <message>
        <source>it is a folder</source>
        <translation>це тека</translation>
    </message>
    <message>
        <source>the file is larger than 512 MiB</source>
        <translation>файл більший за 512 МіБ</translation>
    </message>
    <message>
        <source>Export playlist</source>
        <translation>Експорт плейлиста</translation>
    </message>
    <message>
        <source>Export all playlists</source>
        <translation>Експорт усіх плейлистів</translation>
    </message>
    <message>
        <source>Export failed</source>
        <translation>Помилка експорту</translation>
    </message>
    <message>
        <source>Failed to write: </source>
        <translation>Не вдалося записати: </translation>
    </message>
</context>
<context>
    <name>PlaylistsWidget</name>
    <message>
        <source>Rename Playlist</source>
        <translation>Перейменувати плейлист</translation>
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
        <translation>Зміна мови набуде чинності після перезапуску застосунку.

Перезапустити зараз?</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Пізніше</translation>
    </message>
</context>
<context>
    <name>StateNotice</name>
    <message>
        <source>Saved state</source>
        <translation>Збережений стан</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read. The damaged file was moved to %1, and the player starts afresh.</source>
        <translation>Не вдалося прочитати збережені плейлисти, закладки й налаштування. Пошкоджений файл переміщено до %1, програвач починає наново.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read. A copy of them was kept in %1; the bookmarks and the place you stop at are saved as usual from now on.</source>
        <translation>Не вдалося прочитати збережені закладки. Їхню копію збережено в %1; закладки й місце, де ви зупинилися, відтепер зберігаються як зазвичай.</translation>
    </message>
    <message>
        <source>The saved playlists could not be read. A copy of them was kept in %1; the playlists are saved as usual from now on.</source>
        <translation>Не вдалося прочитати збережені плейлисти. Їхню копію збережено в %1; плейлисти відтепер зберігаються як зазвичай.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read. A copy of it was kept in %1.</source>
        <translation>Не вдалося прочитати частину збереженого стану. Її копію збережено в %1.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read. The damaged file was moved to %1, and the state of the save before it was restored.</source>
        <translation>Не вдалося прочитати збережені плейлисти, закладки й налаштування. Пошкоджений файл переміщено до %1, відновлено стан попереднього збереження.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings was found damaged. It was moved to %1, and the player&apos;s present state was saved in its place.</source>
        <translation>Файл збережених плейлистів, закладок і налаштувань виявився пошкодженим. Його переміщено до %1, а на його місце збережено поточний стан програвача.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: a folder stands where their file %1 belongs. Move the folder away to have them saved again.</source>
        <translation>Плейлисти, закладки й налаштування не зберігаються: на місці їхнього файлу %1 є тека. Приберіть цю теку, щоб вони знову зберігалися.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: a file stands where the folder %1 belongs.</source>
        <translation>Плейлисти, закладки й налаштування не зберігаються: на місці теки %1 є файл.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: the player may not read or write %1.</source>
        <translation>Плейлисти, закладки й налаштування не зберігаються: програвач не має прав на читання чи запис %1.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: the folder %1 is on a read-only disk.</source>
        <translation>Плейлисти, закладки й налаштування не зберігаються: тека %1 розташована на диску, доступному лише для читання.</translation>
    </message>
    <message>
        <source>The playlists, bookmarks and settings are not being saved: their file %1 cannot be read or replaced (%2).</source>
        <translation>Плейлисти, закладки й налаштування не зберігаються: їхній файл %1 не вдається прочитати чи замінити (%2).</translation>
    </message>
    <message>
        <source>The saved place to resume listening from could not be read and was left out.</source>
        <translation>Не вдалося прочитати збережене місце, з якого продовжити прослуховування; його пропущено.</translation>
    </message>
    <message>
        <source>The saved playback settings could not be read; the player uses its default settings.</source>
        <translation>Не вдалося прочитати збережені налаштування відтворення; програвач використовує типові налаштування.</translation>
    </message>
    <message>
        <source>The saved effects chain could not be read and was left out.</source>
        <translation>Не вдалося прочитати збережений ланцюжок ефектів; його пропущено.</translation>
    </message>
    <message>
        <source>Everything else was read and is saved as usual; a copy of what was stored was kept in %1.</source>
        <translation>Усе інше прочитано й зберігається як зазвичай; копію збереженого збережено в %1.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read. A copy of them was kept in %1; the player uses its default settings.</source>
        <translation>Не вдалося прочитати збережені налаштування відтворення й ланцюжок ефектів. Їхню копію збережено в %1; програвач використовує типові налаштування.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read. A copy of them was kept in %1; the waveform uses its default settings.</source>
        <translation>Не вдалося прочитати збережені налаштування хвилі. Їхню копію збережено в %1; хвиля використовує типові налаштування.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read. A copy of them was kept in %1.</source>
        <translation>Не вдалося прочитати збережені налаштування бібліотеки книг. Їхню копію збережено в %1.</translation>
    </message>
    <message numerus="yes">
        <source>Saved bookmarks that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>Не вдалося прочитати %n збережену закладку; її пропущено.</numerusform>
            <numerusform>Не вдалося прочитати %n збережені закладки; їх пропущено.</numerusform>
            <numerusform>Не вдалося прочитати %n збережених закладок; їх пропущено.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved tracks that could not be read and were left out of their playlists: %n.</source>
        <translation>
            <numerusform>Не вдалося прочитати %n збережений трек; його прибрано з плейлиста.</numerusform>
            <numerusform>Не вдалося прочитати %n збережені треки; їх прибрано з плейлистів.</numerusform>
            <numerusform>Не вдалося прочитати %n збережених треків; їх прибрано з плейлистів.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved entries that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>Не вдалося прочитати %n збережений запис; його пропущено.</numerusform>
            <numerusform>Не вдалося прочитати %n збережені записи; їх пропущено.</numerusform>
            <numerusform>Не вдалося прочитати %n збережених записів; їх пропущено.</numerusform>
        </translation>
    </message>
    <message>
        <source>The saved playlists could not be read; those of the save before were restored.</source>
        <translation>Не вдалося прочитати збережені плейлисти; відновлено плейлисти попереднього збереження.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read; those of the save before were restored.</source>
        <translation>Не вдалося прочитати збережені закладки; відновлено закладки попереднього збереження.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read; those of the save before were restored.</source>
        <translation>Не вдалося прочитати збережені налаштування відтворення й ланцюжок ефектів; відновлено налаштування й ланцюжок попереднього збереження.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read; those of the save before were restored.</source>
        <translation>Не вдалося прочитати збережені налаштування хвилі; відновлено налаштування попереднього збереження.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read; those of the save before were restored.</source>
        <translation>Не вдалося прочитати збережені налаштування бібліотеки книг; відновлено налаштування попереднього збереження.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read; that of the save before was restored.</source>
        <translation>Не вдалося прочитати частину збереженого стану; цю частину відновлено з попереднього збереження.</translation>
    </message>
    <message>
        <source>What could not be read could not be kept (%1).</source>
        <translation>Копію того, що не вдалося прочитати, зберегти не вийшло (%1).</translation>
    </message>
    <message>
        <source>A copy of what could not be read was kept in %1.</source>
        <translation>Копію того, що не вдалося прочитати, збережено в %1.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, %1, was missing, so the state of the save before it was restored.</source>
        <translation>Файл збережених плейлистів, закладок і налаштувань, %1, був відсутній, тому відновлено стан попереднього збереження.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, %1, could not be read, so the state of the save before it was restored.</source>
        <translation>Файл збережених плейлистів, закладок і налаштувань, %1, не вдалося прочитати, тому відновлено стан попереднього збереження.</translation>
    </message>
    <message>
        <source>The file of the saved playlists, bookmarks and settings, which could not be read at the start, can be read again. It was moved to %1, and the player&apos;s present state was saved in its place.</source>
        <translation>Файл збережених плейлистів, закладок і налаштувань, який не вдалося прочитати під час запуску, знову читається. Його переміщено до %1, а на його місці збережено поточний стан програвача.</translation>
    </message>
    <message>
        <source>The saved playlists, bookmarks and settings could not be read, and the state of the save before it was restored.</source>
        <translation>Не вдалося прочитати збережені плейлисти, закладки й налаштування, відновлено стан попереднього збереження.</translation>
    </message>
    <message>
        <source>The saved playlists could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не вдалося прочитати збережені плейлисти: забракло пам’яті. Вони зберігаються в тому вигляді, у якому були збережені, тому зміни в них до наступного запуску не зберігаються.</translation>
    </message>
    <message>
        <source>The saved bookmarks could not be read for want of memory. They are kept as they were saved, so what changes in them, and the place you stop at, is not saved until the next start.</source>
        <translation>Не вдалося прочитати збережені закладки: забракло пам’яті. Вони зберігаються в тому вигляді, у якому були збережені, тому зміни в них і місце, де ви зупинитеся, не зберігаються до наступного запуску.</translation>
    </message>
    <message>
        <source>The saved playback settings and effects chain could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не вдалося прочитати збережені налаштування відтворення й ланцюжок ефектів: забракло пам’яті. Вони зберігаються в тому вигляді, у якому були збережені, тому зміни в них до наступного запуску не зберігаються.</translation>
    </message>
    <message>
        <source>The saved waveform settings could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не вдалося прочитати збережені налаштування хвилі: забракло пам’яті. Вони зберігаються в тому вигляді, у якому були збережені, тому зміни в них до наступного запуску не зберігаються.</translation>
    </message>
    <message>
        <source>The saved book library settings could not be read for want of memory. They are kept as they were saved, so what changes in them until the next start is not saved.</source>
        <translation>Не вдалося прочитати збережені налаштування бібліотеки книг: забракло пам’яті. Вони зберігаються в тому вигляді, у якому були збережені, тому зміни в них до наступного запуску не зберігаються.</translation>
    </message>
    <message>
        <source>Part of the saved state could not be read for want of memory. It is kept as it was saved, so what changes in it until the next start is not saved.</source>
        <translation>Не вдалося прочитати частину збереженого стану: забракло пам’яті. Вона зберігається в тому вигляді, у якому була збережена, тому зміни в ній до наступного запуску не зберігаються.</translation>
    </message>
    <message>
        <source>The saved output device is not among the output devices now; the player plays on the default device.</source>
        <translation>Збереженого пристрою виведення зараз немає серед пристроїв виведення; плеєр відтворює через пристрій за замовчуванням.</translation>
    </message>
</context>
<context>
    <name>TrackItemDelegate</name>
    <message>
        <source>Could not be played: %1</source>
        <translation>Не вдалося відтворити: %1</translation>
    </message>
</context>
<context>
    <name>TransportAbstract</name>
    <message>
        <source>STOPPED</source>
        <translation>ЗУПИНЕНО</translation>
    </message>
    <message>
        <source>Volume</source>
        <translation>Гучність</translation>
    </message>
    <message>
        <source>Back Volume</source>
        <translation>Фонова гучність</translation>
    </message>
    <message>
        <source>Could not play the chapter: %1</source>
        <translation>Не вдалося відтворити розділ: %1</translation>
    </message>
    <message>
        <source>Could not play “%1”: %2</source>
        <translation>Не вдалося відтворити «%1»: %2</translation>
    </message>
</context>
<context>
    <name>TransportService</name>
    <message>
        <source>There is no output device number %1; the output stays on %2.</source>
        <translation>Пристрою виведення з номером %1 немає; виведення залишається на %2.</translation>
    </message>
    <message>
        <source>the default device</source>
        <translation>пристрої за замовчуванням</translation>
    </message>
    <message>
        <source>Could not open the online source: the server is unreachable or did not answer in time.</source>
        <translation>Не вдалося відкрити інтернет-джерело: сервер недоступний або минув час очікування.</translation>
    </message>
    <message>
        <source>Could not open the audio file</source>
        <translation>Не вдалося відкрити аудіофайл</translation>
    </message>
    <message>
        <source>Buffering...</source>
        <translation>Буферизація...</translation>
    </message>
    <message>
        <source>Could not cache this position</source>
        <translation>Не вдалося докешувати позицію</translation>
    </message>
    <message>
        <source>transport error</source>
        <translation>помилка відтворення</translation>
    </message>
    <message>
        <source>decoder error</source>
        <translation>помилка декодера</translation>
    </message>
    <message>
        <source>Scanning…</source>
        <translation>Сканування…</translation>
    </message>
    <message>
        <source>Scan error</source>
        <translation>Помилка сканування</translation>
    </message>
    <message numerus="yes">
        <source>Scan complete: %n plugins found; folders searched: %1</source>
        <translation>
            <numerusform>Сканування завершено: знайдено %n плагін; переглянуто теки: %1</numerusform>
            <numerusform>Сканування завершено: знайдено %n плагіни; переглянуто теки: %1</numerusform>
            <numerusform>Сканування завершено: знайдено %n плагінів; переглянуто теки: %1</numerusform>
        </translation>
    </message>
    <message>
        <source>the file is missing</source>
        <translation>файл відсутній</translation>
    </message>
    <message>
        <source>the last %1 could not be decoded</source>
        <translation>останні %1 не вдалося декодувати</translation>
    </message>
</context>
<context>
    <name>TrayContextMenu</name>
    <message>
        <source>CONTROLS</source>
        <translation>КЕРУВАННЯ</translation>
    </message>
    <message>
        <source>mini-player controls</source>
        <translation>керування мініплеєром</translation>
    </message>
    <message>
        <source>Main window</source>
        <translation>Головне вікно</translation>
    </message>
    <message>
        <source>Play</source>
        <translation>Відтворити</translation>
    </message>
    <message>
        <source>Pause</source>
        <translation>Пауза</translation>
    </message>
    <message>
        <source>Previous</source>
        <translation>Попередній</translation>
    </message>
    <message>
        <source>Next</source>
        <translation>Наступний</translation>
    </message>
    <message>
        <source>Stop</source>
        <translation>Стоп</translation>
    </message>
    <message>
        <source>Mini player</source>
        <translation>Мініплеєр</translation>
    </message>
    <message>
        <source>Web interface</source>
        <translation>Веб-інтерфейс</translation>
    </message>
    <message>
        <source>Exit</source>
        <translation>Вихід</translation>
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
        <translation>Показати вікно</translation>
    </message>
    <message>
        <source>Hide window</source>
        <translation>Сховати вікно</translation>
    </message>
</context>
<context>
    <name>UpdateController</name>
    <message>
        <source>Updates</source>
        <translation>Оновлення</translation>
    </message>
    <message>
        <source>Update check is already running.</source>
        <translation>Перевірка оновлень уже триває.</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>Гаразд</translation>
    </message>
    <message>
        <source>Checking for updates...</source>
        <translation>Перевірка оновлень...</translation>
    </message>
    <message>
        <source>Hide</source>
        <translation>Сховати</translation>
    </message>
    <message>
        <source>Failed to check for updates:
{err}</source>
        <translation>Не вдалося перевірити оновлення:
{err}</translation>
    </message>
    <message>
        <source>You already have the latest version ({version}).</source>
        <translation>У вас уже встановлено останню версію ({version}).</translation>
    </message>
    <message>
        <source>Vantoli {new_version} is available.</source>
        <translation>Доступна версія Vantoli {new_version}.</translation>
    </message>
    <message>
        <source>Installed version: {current_version}</source>
        <translation>Встановлена версія: {current_version}</translation>
    </message>
    <message>
        <source>Build: {build_date}</source>
        <translation>Збірка: {build_date}</translation>
    </message>
    <message>
        <source>What&apos;s new:</source>
        <translation>Що нового:</translation>
    </message>
    <message>
        <source>Download and install</source>
        <translation>Завантажити й встановити</translation>
    </message>
    <message>
        <source>Open download page</source>
        <translation>До сторінки завантаження</translation>
    </message>
    <message>
        <source>Skip this version</source>
        <translation>Пропустити цю версію</translation>
    </message>
    <message>
        <source>Later</source>
        <translation>Пізніше</translation>
    </message>
    <message>
        <source>Update available</source>
        <translation>Доступне оновлення</translation>
    </message>
    <message>
        <source>Downloading Vantoli {version}...</source>
        <translation>Завантаження Vantoli {version}...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Скасувати</translation>
    </message>
    <message>
        <source>Failed to download the update:
{err}</source>
        <translation>Не вдалося завантажити оновлення:
{err}</translation>
    </message>
    <message>
        <source>Install update</source>
        <translation>Встановлення оновлення</translation>
    </message>
    <message>
        <source>The installer has been downloaded. Run it now? Vantoli will close before installation.</source>
        <translation>Інсталятор завантажено. Запустити його зараз? Перед встановленням Vantoli закриється.</translation>
    </message>
    <message>
        <source>Install</source>
        <translation>Встановити</translation>
    </message>
    <message>
        <source>Failed to start the installer.</source>
        <translation>Не вдалося запустити інсталятор.</translation>
    </message>
    <message>
        <source>This build of Vantoli has no update address, so it cannot look for new versions.</source>
        <translation>У цій збірці Vantoli не задано адресу оновлень, тому вона не може шукати нові версії.</translation>
    </message>
</context>
<context>
    <name>VstScanService</name>
    <message numerus="yes">
        <source>Discovered %n candidates</source>
        <translation>
            <numerusform>Знайдено %n файл плагіна</numerusform>
            <numerusform>Знайдено %n файли плагінів</numerusform>
            <numerusform>Знайдено %n файлів плагінів</numerusform>
        </translation>
    </message>
    <message>
        <source>[%1/%2] Probing: %3</source>
        <translation>[%1/%2] Перевірка: %3</translation>
    </message>
</context>
<context>
    <name>VstWindow</name>
    <message>
        <source>Save preset</source>
        <translation>Зберегти пресет</translation>
    </message>
    <message>
        <source>VST2 Plugin</source>
        <translation>Плагін VST2</translation>
    </message>
    <message>
        <source>All files</source>
        <translation>Усі файли</translation>
    </message>
</context>
<context>
    <name>WaveContextMenu</name>
    <message>
        <source>Cache Size MB</source>
        <translation>Розмір кешу, МБ</translation>
    </message>
    <message>
        <source>Wave Size</source>
        <translation>Розмір хвилі</translation>
    </message>
    <message>
        <source>Load Chunk Size</source>
        <translation>Розмір блоку завантаження</translation>
    </message>
    <message>
        <source>Wave Animation</source>
        <translation>Анімація хвилі</translation>
    </message>
    <message>
        <source>Wave Animation Speed</source>
        <translation>Швидкість анімації хвилі</translation>
    </message>
    <message>
        <source>WAVE SETTINGS</source>
        <translation>НАЛАШТУВАННЯ ХВИЛІ</translation>
    </message>
    <message>
        <source>track wave size / cache sizes / chunk load size</source>
        <translation>розмір хвилі треку / розміри кешу / розмір блоку завантаження</translation>
    </message>
    <message>
        <source>Clear Cache</source>
        <translation>Очистити кеш</translation>
    </message>
</context>
<context>
    <name>vantoli</name>
    <message>
        <source>it did not take them in time</source>
        <translation>він не прийняв їх вчасно</translation>
    </message>
    <message>
        <source>unknown error</source>
        <translation>невідома помилка</translation>
    </message>
    <message>
        <source>the files could not be handed to the running instance</source>
        <translation>не вдалося передати файли запущеному екземпляру</translation>
    </message>
    <message>
        <source>DISPLAY is not set</source>
        <translation>змінну DISPLAY не задано</translation>
    </message>
    <message>
        <source>cannot connect to %1</source>
        <translation>не вдається підключитися до %1</translation>
    </message>
    <message>
        <source>Vantoli: the desktop window needs a display (%1). Start it in a graphical session, or with --ui web to control playback from a browser.</source>
        <translation>Vantoli: вікну програми потрібен дисплей (%1). Запустіть її в графічному сеансі або з --ui web, щоб керувати відтворенням із браузера.</translation>
    </message>
    <message>
        <source>Vantoli: the desktop window is open (closing it quits the program).</source>
        <translation>Vantoli: вікно програми відкрите (його закриття завершує програму).</translation>
    </message>
    <message>
        <source>it was quitting and did not end in time</source>
        <translation>він завершував роботу і не закрився вчасно</translation>
    </message>
    <message>
        <source>the request is larger than it takes</source>
        <translation>запит більший, ніж він приймає</translation>
    </message>
</context>
<context>
    <name>vantoli::CommandLine</name>
    <message>
        <source>An audiobook player. A FILE is an audio file, a folder, a playlist file (M3U, M3U8,
PLS, XSPF, CUE) or the http(s) address of a chapter. When the program already
runs, a second start hands its files to it and ends.
</source>
        <translation>Програвач аудіокниг. FILE — це аудіофайл, тека, файл плейлиста (M3U, M3U8,
PLS, XSPF, CUE) або http(s)-адреса розділу. Якщо програму вже запущено,
другий запуск передає їй свої файли й завершується.
</translation>
    </message>
    <message>
        <source>positional arguments:
</source>
        <translation>позиційні аргументи:
</translation>
    </message>
    <message>
        <source>files or folders that exist, played as with --play_file when no
                        file option is given
</source>
        <translation>наявні файли або теки; без файлової опції відтворюються як
                        з --play_file
</translation>
    </message>
    <message>
        <source>options:
</source>
        <translation>параметри:
</translation>
    </message>
    <message>
        <source>show this help message and exit
</source>
        <translation>показати цю довідку й вийти
</translation>
    </message>
    <message>
        <source>the desktop window (qt), the browser remote (web) or both
                        (default: qt)
</source>
        <translation>вікно програми (qt), пульт у браузері (web) або обидва
                        (за замовчуванням: qt)
</translation>
    </message>
    <message>
        <source>address the browser remote listens on (default: 0.0.0.0, every
                        network; 127.0.0.1 keeps it to this machine)
</source>
        <translation>адреса, на якій слухає пульт у браузері (за замовчуванням:
                        0.0.0.0, усі мережі; 127.0.0.1 — лише цей комп’ютер)
</translation>
    </message>
    <message>
        <source>port of the browser remote (default: 8765)
</source>
        <translation>порт пульта у браузері (за замовчуванням: 8765)
</translation>
    </message>
    <message>
        <source>Clear Default playlist, add files and play from first
</source>
        <translation>Очистити плейлист Default, додати файли й відтворювати з першого
</translation>
    </message>
    <message>
        <source>Create new playlist, add files and play from first
</source>
        <translation>Створити новий плейлист, додати файли й відтворювати з першого
</translation>
    </message>
    <message>
        <source>Add files to active playlist and play from first added
</source>
        <translation>Додати файли до активного плейлиста й відтворювати з першого доданого
</translation>
    </message>
    <message>
        <source>vantoli: warning: unknown option %1 is ignored (--help lists the options)</source>
        <translation>vantoli: попередження: невідомий параметр %1 пропущено (--help перелічує параметри)</translation>
    </message>
</context>
</TS>
